/*
 * Turns the shared list of duplicate copies into a banner shown inside the engine's UI page.
 * banner_items writes one row per copy, banner_items_json serialises the rows and escapes them so
 * they stay inert in script text, and banner_script splices that JSON into a fixed page script.
 * inject_duplicate_banner ties these together after checking the dismissal flag, the list and the
 * view's URL. The page script builds the bar from DOM nodes and sends each row's click to
 * trash_duplicate_copy with that row's path. After the last row succeeds, or on Dismiss, it calls
 * dismiss_duplicate_notice and closes the bar.
 */
#include "install_guard/duplicate_banner.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/text.h"
#include "install_guard/install_location.h"
#include "manifest/origin.h"

namespace tavrin {

std::atomic<bool> DUPLICATE_NOTICE_DISMISSED{false};

namespace {

// Appears once in the page script, where banner_script puts the JSON array in its place.
constexpr std::string_view kItemsPlaceholder = "__ITEMS__";

// The banner, built from DOM nodes only: every text the items carry lands in textContent, never in markup.
constexpr std::string_view kBannerScript = R"JS((() => {
  if (window.__qzDupBanner) return;
  const items = __ITEMS__;
  const bridge = window.__TAVRIN__;
  const inv = bridge && typeof bridge.invoke === 'function' ? bridge.invoke : null;
  if (!inv || !Array.isArray(items) || items.length === 0) return;
  window.__qzDupBanner = true;
  const BUTTON = 'margin-left:10px;padding:5px 12px;border-radius:8px;cursor:pointer;' +
    'font:600 12.5px -apple-system,sans-serif;border:1px solid #1e2c47;';
  const PRIMARY = 'background:#5aa2ff;color:#06101f';
  const SECONDARY = 'background:transparent;color:#8fa5c4';
  const call = (cmd, args) => { try { return Promise.resolve(inv(cmd, args)); } catch (e) { return Promise.reject(e); } };
  const bar = document.createElement('div');
  bar.setAttribute('role', 'status');
  bar.setAttribute('style', 'position:fixed;left:12px;right:12px;bottom:12px;z-index:2147483647;' +
    'background:#0f1a2e;color:#dbe7f7;border:1px solid #1e2c47;border-radius:12px;' +
    'padding:10px 14px;font:13px/1.45 -apple-system,BlinkMacSystemFont,sans-serif;' +
    'box-shadow:0 8px 28px rgba(0,0,0,.45)');
  const close = () => { bar.remove(); window.__qzDupBanner = false; };
  const button = (label, primary) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('style', BUTTON + (primary ? PRIMARY : SECONDARY));
    b.textContent = String(label);
    return b;
  };
  for (const item of items) {
    const text = String(item.text);
    const row = document.createElement('div');
    row.setAttribute('data-row', '1');
    row.setAttribute('style', 'display:flex;align-items:center;justify-content:space-between;gap:8px;margin:3px 0');
    const span = document.createElement('span');
    span.setAttribute('style', 'word-break:break-all');
    span.textContent = text;
    const act = button(item.button, true);
    act.addEventListener('click', () => {
      act.disabled = true;
      call('trash_duplicate_copy', { path: item.path }).then(() => {
        row.remove();
        if (!bar.querySelector('[data-row]')) {
          call('dismiss_duplicate_notice', {}).catch(() => {});
          close();
        }
      }, (err) => {
        act.disabled = false;
        span.textContent = text + '  (Couldn\u2019t do that: ' + String(err) + ')';
      });
    });
    row.appendChild(span);
    row.appendChild(act);
    bar.appendChild(row);
  }
  const footer = document.createElement('div');
  footer.setAttribute('style', 'text-align:right;margin-top:4px');
  const dismiss = button('Dismiss', false);
  dismiss.addEventListener('click', () => {
    call('dismiss_duplicate_notice', {}).catch(() => {});
    close();
  });
  footer.appendChild(dismiss);
  bar.appendChild(footer);
  document.body.appendChild(bar);
})();)JS";

}  // namespace

std::vector<BannerItem> banner_items(const std::vector<DuplicateCopy>& copies) {
  std::vector<BannerItem> items;
  for (const DuplicateCopy& copy : copies) {
    const std::string path = utf8_lossy(copy.path.native());
    if (copy.on_disk_image) {
      const InstallLocation where = classify_install_location(copy.path, kNoHome);
      // The mount point comes from classify_install_location. When that does not report a mounted
      // volume, the copy's own path is named instead.
      const std::string mount =
          where.kind == InstallLocation::Kind::MountedVolume ? utf8_lossy(where.detail) : path;
      items.push_back({path, "eject",
                       fmt::format("Tavrin is also on a mounted disk image ({}) — eject it so it doesn't show up as "
                                   "a second app.",
                                   mount),
                       "Eject"});
    } else {
      items.push_back({path, "trash",
                       fmt::format("Another copy of Tavrin was found at {} — you can move it to the Trash.", path),
                       "Move to Trash"});
    }
  }
  return items;
}

std::string banner_items_json(const std::vector<BannerItem>& items) {
  // ordered_json keeps keys in insertion order, so each row reads path, action, text, button.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const BannerItem& item : items) {
    nlohmann::ordered_json row;
    row["path"] = item.path;
    row["action"] = item.action;
    row["text"] = item.text;
    row["button"] = item.button;
    array.push_back(std::move(row));
  }
  const std::string json = write_json(array);
  // These characters only occur inside JSON strings, where the \u forms read back to the same text.
  std::string inert;
  inert.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      inert += "\\u003c";
    } else if (c == '>') {
      inert += "\\u003e";
    } else if (c == '&') {
      inert += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      inert += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      inert += c;
    }
  }
  return inert;
}

std::string banner_script(std::string_view items_json) {
  std::string script(kBannerScript);
  // Only the first occurrence is replaced, so the spliced JSON is never searched for the
  // placeholder.
  script.replace(script.find(kItemsPlaceholder), kItemsPlaceholder.size(), items_json);
  return script;
}

bool is_engine_ui_url(std::string_view url) {
  const auto origin = manifest::origin_of(url);
  // When origin_of yields nothing, the URL is not taken for the engine's UI.
  return origin && origin->host == "127.0.0.1" && origin->port == 8901;
}

void inject_duplicate_banner(webview::Webview& view, const DuplicateCopyList& copies,
                             const std::atomic<bool>& dismissed) {
  // Cheapest checks come first: the flag, then a copy of the list taken under its lock, then the
  // view's URL. The banner shows the list as it stood at this moment.
  if (dismissed.load()) return;
  const std::vector<DuplicateCopy> listed = copies.snapshot();
  if (listed.empty()) return;
  if (!is_engine_ui_url(view.current_url())) return;
  // The page's own window.__qzDupBanner guard keeps a second call on the same page from adding a
  // second bar until the first is closed.
  view.eval_script(banner_script(banner_items_json(banner_items(listed))));
}

}  // namespace tavrin
