/*
 * Holds the page script for the zoom hotkeys as one constant string. The shell evaluates it after
 * each finished page load. Its key handler calls the ui_zoom_step and ui_zoom_reset commands and
 * shows the status they return.
 */
#include "settings/zoom_hotkeys.h"

namespace tavrin {

namespace {

// The listener is added in the capture phase and stops the event, so the page's own handlers never
// see a combination it handled; Alt with Ctrl/Cmd is left alone. The badge element is made once
// and reused, and each step restarts its 1400 ms fade. A rejected invoke or a failing DOM call is
// swallowed.
constexpr std::string_view kScript = R"JS((function () {
  if (window.__qzZoomHotkeys) return;
  window.__qzZoomHotkeys = true;
  var bridge = window.__TAVRIN__;
  if (!bridge || typeof bridge.invoke !== "function") return;

  var badge = null;
  var hideTimer = null;
  function show(status) {
    try {
      if (!badge) {
        badge = document.createElement("div");
        badge.setAttribute("style", "position:fixed;right:14px;bottom:14px;z-index:2147483647;" +
          "background:rgba(11,18,32,.92);color:#cfe0f5;border:1px solid #22345a;border-radius:10px;" +
          "padding:6px 12px;font:600 13px -apple-system,Segoe UI,Helvetica,Arial,sans-serif;" +
          "pointer-events:none;transition:opacity .25s");
        (document.body || document.documentElement).appendChild(badge);
      }
      badge.textContent = "Interface size " + status.percent + "%" + (status.user_set ? "" : " (fits this screen)");
      badge.style.opacity = "1";
      if (hideTimer !== null) clearTimeout(hideTimer);
      hideTimer = setTimeout(function () { badge.style.opacity = "0"; }, 1400);
    } catch (e) {}
    try {
      window.dispatchEvent(new CustomEvent("qz-ui-zoom", { detail: status }));
    } catch (e) {}
  }

  window.addEventListener("keydown", function (ev) {
    if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return;
    var command, args;
    if (ev.key === "+" || ev.key === "=" || ev.code === "NumpadAdd") {
      command = "ui_zoom_step"; args = { delta: 1 };
    } else if (ev.key === "-" || ev.key === "_" || ev.code === "NumpadSubtract") {
      command = "ui_zoom_step"; args = { delta: -1 };
    } else if (ev.key === "0" || ev.code === "Numpad0") {
      command = "ui_zoom_reset"; args = {};
    } else {
      return;
    }
    ev.preventDefault();
    ev.stopPropagation();
    try {
      Promise.resolve(bridge.invoke(command, args)).then(show, function () {});
    } catch (e) {}
  }, true);
})();
)JS";

}  // namespace

// The view points into a constexpr string with static storage, so it stays valid for the whole
// run.
std::string_view zoom_hotkey_script() { return kScript; }

}  // namespace tavrin
