/*
 * Runs the zoom hotkey script inside a JavaScriptCore context that first loads a scripted page
 * model, then drives it with fake key presses and checks what it asks of the bridge, what it draws
 * and what it dispatches. The fixture owns one context per test and evaluates the model before the
 * test body runs. Each test installs the script itself, so a test can alter the page before
 * installing. Results come back to C++ as JSON text parsed with nlohmann::json.
 */
#include "settings/zoom_hotkeys.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Just enough of a page for the hotkey script: a window whose listeners the test calls with made-up key events, a
// document whose elements record what is done to them, timers the test runs by hand, and the shell's bridge, which
// records each call and answers with window.__reply (or fails while window.__fail is set).
constexpr const char* kPageModel = R"JS(
var window = globalThis;
var __listeners = [], __events = [], __calls = [], __timers = [], __nextTimer = 1;
window.__reply = null;
window.__fail = false;
function setTimeout(fn, ms) { var id = __nextTimer++; __timers.push({ id: id, fn: fn, ms: ms, cleared: false }); return id; }
function clearTimeout(id) { __timers.forEach(function (t) { if (t.id === id) t.cleared = true; }); }
function __runTimers() { var due = __timers; __timers = []; due.forEach(function (t) { if (!t.cleared) t.fn(); }); }
function __pendingTimers() { return __timers.filter(function (t) { return !t.cleared; }).map(function (t) { return t.ms; }); }
function CustomEvent(type, init) { this.type = type; this.detail = init ? init.detail : null; }
window.addEventListener = function (type, fn, capture) { __listeners.push({ type: type, fn: fn, capture: capture }); };
window.dispatchEvent = function (ev) { __events.push({ type: ev.type, detail: ev.detail }); return true; };
function __element(tag) {
  return { tag: tag, attributes: {}, style: {}, textContent: "", children: [],
           setAttribute: function (k, v) { this.attributes[k] = v; },
           appendChild: function (child) { this.children.push(child); return child; } };
}
var document = { body: __element("body"), documentElement: __element("html"),
                 createElement: function (tag) { return __element(tag); } };
window.__TAVRIN__ = {
  invoke: function (command, args) {
    __calls.push({ command: command, args: args });
    return window.__fail ? Promise.reject("refused") : Promise.resolve(window.__reply);
  }
};
function __press(key, code, mods) {
  var ev = { type: "keydown", key: key, code: code, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta,
             altKey: !!mods.alt, shiftKey: !!mods.shift, prevented: false, stopped: false,
             preventDefault: function () { this.prevented = true; },
             stopPropagation: function () { this.stopped = true; } };
  __listeners.forEach(function (l) { if (l.type === "keydown") l.fn(ev); });
  return { prevented: ev.prevented, stopped: ev.stopped };
}
)JS";

// The status the bridge answers with in most tests; the badge text and the qz-ui-zoom event both
// echo it.
constexpr const char* kStatus100 =
    R"({"percent":100,"auto_percent":95,"user_set":true,"min":50,"max":150,"presets":[70,80,90,100,110]})";
// Here percent equals auto_percent and user_set is false; with this reply the test expects the
// badge text to gain "(fits this screen)".
constexpr const char* kStatus95 =
    R"({"percent":95,"auto_percent":95,"user_set":false,"min":50,"max":150,"presets":[70,80,90,100,110]})";

class HotkeyScriptTest : public ::testing::Test {
 protected:
  // The model runs before any test body, so every test starts with empty recorders and a bridge
  // that answers null until window.__reply is set.
  HotkeyScriptTest() : context_(jsc_context_new()) { run(kPageModel); }
  ~HotkeyScriptTest() override { g_object_unref(context_); }

  // Runs script text; a thrown exception fails the test. Pending promise reactions run before it returns.
  void run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    check_exception();
    g_object_unref(value);
  }

  // The JSON of a page expression.
  nlohmann::json eval(const std::string& expression) {
    // JSON.stringify gives undefined when the expression is undefined; the || 'null' turns that
    // into the JSON text null so the parse below still succeeds. Wrapping the expression in a
    // function lets callers pass any single expression.
    const std::string script = "JSON.stringify((function () { return " + expression + "; })()) || 'null'";
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    check_exception();
    char* text = jsc_value_to_string(value);
    nlohmann::json out = nlohmann::json::parse(text);
    g_free(text);
    g_object_unref(value);
    return out;
  }

  // Each call evaluates the script again; InstallsOnceAndNeedsTheBridge relies on this to check
  // that a second run adds no listener.
  void install() { run(std::string(zoom_hotkey_script())); }

  nlohmann::json press(const std::string& key, const std::string& code, const std::string& mods) {
    // Key and code go through nlohmann::json so they arrive as quoted, escaped JS string literals.
    // The mods text is spliced in raw and must be a JS object literal such as "{ctrl: true}". The
    // result says whether a listener called preventDefault and stopPropagation.
    return eval("__press(" + nlohmann::json(key).dump() + ", " + nlohmann::json(code).dump() + ", " + mods + ")");
  }

 private:
  void check_exception() {
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      char* report = jsc_exception_report(exception);
      ADD_FAILURE() << "script threw: " << report;
      g_free(report);
      // Clearing the exception keeps it from being reported again by the next check.
      jsc_context_clear_exception(context_);
    }
  }

  JSCContext* context_;
};

TEST_F(HotkeyScriptTest, KeysAndModifiers) {
  install();
  // Exactly one keydown listener, registered with capture set to true.
  ASSERT_EQ(eval("__listeners.map(function (l) { return [l.type, l.capture]; })"),
            nlohmann::json::parse(R"([["keydown",true]])"));
  run("window.__reply = " + std::string(kStatus100));

  struct Case {
    std::string name;
    std::string key;
    std::string code;
    std::string mods;
    nlohmann::json call;  // null: no command
  };
  const nlohmann::json up = {{"command", "ui_zoom_step"}, {"args", {{"delta", 1}}}};
  const nlohmann::json down = {{"command", "ui_zoom_step"}, {"args", {{"delta", -1}}}};
  const nlohmann::json reset = {{"command", "ui_zoom_reset"}, {"args", nlohmann::json::object()}};
  // The cases show matching by code rather than key: Numpad0 still resets while reporting "Insert"
  // without num lock. Shift is allowed with = and -. Ctrl or Cmd is required, Alt rules a press
  // out, and other letters or digits pass through untouched.
  const std::vector<Case> cases = {
      {"Ctrl =", "=", "Equal", "{ctrl: true}", up},
      {"Ctrl Shift +", "+", "Equal", "{ctrl: true, shift: true}", up},
      {"Cmd =", "=", "Equal", "{meta: true}", up},
      {"Ctrl numpad add", "Add", "NumpadAdd", "{ctrl: true}", up},
      {"Ctrl -", "-", "Minus", "{ctrl: true}", down},
      {"Ctrl Shift _", "_", "Minus", "{ctrl: true, shift: true}", down},
      {"Ctrl numpad subtract", "Subtract", "NumpadSubtract", "{ctrl: true}", down},
      {"Ctrl 0", "0", "Digit0", "{ctrl: true}", reset},
      {"Ctrl numpad 0 without num lock", "Insert", "Numpad0", "{ctrl: true}", reset},
      {"Ctrl Alt =", "=", "Equal", "{ctrl: true, alt: true}", nullptr},
      {"Cmd Alt 0", "0", "Digit0", "{meta: true, alt: true}", nullptr},
      {"= alone", "=", "Equal", "{}", nullptr},
      {"Shift + alone", "+", "Equal", "{shift: true}", nullptr},
      {"Ctrl a", "a", "KeyA", "{ctrl: true}", nullptr},
      {"Ctrl 1", "1", "Digit1", "{ctrl: true}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded calls are cleared per case, so each expectation sees only its own press.
    run("__calls = []");
    const nlohmann::json handled = press(c.key, c.code, c.mods);
    const bool matched = !c.call.is_null();
    // A matched press is both prevented and stopped, an unmatched one neither. The extra
    // parentheses keep the braced initializer's commas out of the macro's argument list.
    EXPECT_EQ(handled, (nlohmann::json{{"prevented", matched}, {"stopped", matched}}));
    EXPECT_EQ(eval("__calls"), matched ? nlohmann::json::array({c.call}) : nlohmann::json::array());
  }
}

TEST_F(HotkeyScriptTest, BadgeAndPageEventShowTheReply) {
  install();
  run("window.__reply = " + std::string(kStatus100));
  press("=", "Equal", "{ctrl: true}");

  // The badge is a single div appended to the body. It is shown by setting opacity to "1", and its
  // whole look is one inline style attribute.
  const nlohmann::json body = eval("document.body.children");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["tag"], "div");
  EXPECT_EQ(body[0]["textContent"], "Interface size 100%");
  EXPECT_EQ(body[0]["style"]["opacity"], "1");
  EXPECT_EQ(body[0]["attributes"]["style"],
            "position:fixed;right:14px;bottom:14px;z-index:2147483647;background:rgba(11,18,32,.92);color:#cfe0f5;"
            "border:1px solid #22345a;border-radius:10px;padding:6px 12px;"
            "font:600 13px -apple-system,Segoe UI,Helvetica,Arial,sans-serif;pointer-events:none;"
            "transition:opacity .25s");
  // The page event carries the bridge's reply unchanged as its detail.
  EXPECT_EQ(eval("__events"),
            nlohmann::json::array({{{"type", "qz-ui-zoom"}, {"detail", nlohmann::json::parse(kStatus100)}}}));

  // A second result reuses the badge and restarts the single hide timer.
  run("window.__reply = " + std::string(kStatus95));
  // Ctrl 0 resets; the model now answers with kStatus95, so the badge reports 95%.
  press("0", "Digit0", "{ctrl: true}");
  EXPECT_EQ(eval("document.body.children.length"), 1);
  EXPECT_EQ(eval("document.body.children[0].textContent"), "Interface size 95% (fits this screen)");
  // Only one uncleared timer remains: the first press's hide timer was cleared, and the new one
  // waits 1400 ms.
  EXPECT_EQ(eval("__pendingTimers()"), nlohmann::json::array({1400}));
  EXPECT_EQ(eval("__events.length"), 2);

  // Running the timers fires the hide, which sets the same badge's opacity to "0".
  run("__runTimers()");
  EXPECT_EQ(eval("document.body.children[0].style.opacity"), "0");
}

TEST_F(HotkeyScriptTest, FailedCommandShowsNothing) {
  install();
  run("window.__fail = true");
  press("=", "Equal", "{ctrl: true}");
  // The bridge was still asked once; the rejection leaves out both the badge and the event.
  EXPECT_EQ(eval("__calls.length"), 1);
  EXPECT_EQ(eval("document.body.children.length"), 0);
  EXPECT_EQ(eval("__events.length"), 0);
}

TEST_F(HotkeyScriptTest, BadgeGoesToTheDocumentElementWithoutABody) {
  // Set before install, so no body exists at any point the script could look for one.
  run("document.body = null");
  install();
  run("window.__reply = " + std::string(kStatus100));
  press("=", "Equal", "{ctrl: true}");
  // Without a body the badge lands on the html element, and the event still goes out.
  EXPECT_EQ(eval("document.documentElement.children.length"), 1);
  EXPECT_EQ(eval("__events.length"), 1);
}

TEST_F(HotkeyScriptTest, FailingBadgeStillDispatchesTheEvent) {
  // Any attempt to build the badge throws; the event count shows that the dispatch does not depend
  // on the badge.
  run("document.createElement = function () { throw new Error('no DOM'); }");
  install();
  run("window.__reply = " + std::string(kStatus100));
  press("=", "Equal", "{ctrl: true}");
  EXPECT_EQ(eval("__events.length"), 1);
}

TEST_F(HotkeyScriptTest, InstallsOnceAndNeedsTheBridge) {
  install();
  // The second run adds no listener; the window flag set by the first run marks the script as
  // installed.
  install();
  EXPECT_EQ(eval("__listeners.length"), 1);
  EXPECT_EQ(eval("window.__qzZoomHotkeys"), true);
}

TEST_F(HotkeyScriptTest, WithoutBridgeNothingListens) {
  // With the bridge removed before install, the script still sets its flag but registers nothing.
  run("delete window.__TAVRIN__");
  install();
  EXPECT_EQ(eval("window.__qzZoomHotkeys"), true);
  EXPECT_EQ(eval("__listeners.length"), 0);
}

}  // namespace
}  // namespace tavrin
