// The placeholder start page's script, run in JavaScriptCore against a small page model: timers in virtual time,
// a bridge whose answers the test releases, and a location that records where the page sends the window.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kPageModel = R"js(
globalThis.window = globalThis;
var now = 0, timers = [], replaced = [], calls = [], pending = [];
Date.now = () => now;
globalThis.setInterval = (fn, ms) => { timers.push({ fn, ms, due: now + ms, live: true }); return timers.length; };
globalThis.clearInterval = (id) => { if (timers[id - 1]) timers[id - 1].live = false; };
var statusLine = { textContent: "Starting…" };
globalThis.document = { getElementById: (id) => (id === "status" ? statusLine : null) };
globalThis.location = { replace: (url) => replaced.push(url) };
globalThis.__TAVRIN__ = {
  invoke(cmd, args) {
    calls.push([cmd, args]);
    return new Promise((resolve, reject) => pending.push({ resolve, reject }));
  },
};
// Fires every due timer in time order. Promise jobs run when the evaluation returns.
function advance(ms) {
  const end = now + ms;
  for (;;) {
    let next = null;
    for (const t of timers) if (t.live && t.due <= end && (!next || t.due < next.due)) next = t;
    if (!next) break;
    now = next.due;
    next.due += next.ms;
    next.fn();
  }
  now = end;
}
)js";

std::string read_app_script() {
  std::ifstream in(std::filesystem::path(TAVRIN_DIST_DIR) / "app.js", std::ios::binary);
  EXPECT_TRUE(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PlaceholderPage : public ::testing::Test {
 protected:
  void SetUp() override {
    run(kPageModel);
    run(read_app_script());
  }

  // Evaluates `code` and returns its value as JSON; a thrown exception fails the test.
  std::string run(const std::string& code) {
    std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
        jsc_context_evaluate(context_.get(), ("JSON.stringify(eval(" + quoted(code) + "))").c_str(), -1),
        g_object_unref);
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_.get());
      return "";
    }
    if (jsc_value_is_undefined(value.get())) return "undefined";
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), g_free);
    return text.get();
  }

  static std::string quoted(const std::string& code) {
    std::string out = "\"";
    for (char c : code) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  std::unique_ptr<JSCContext, decltype(&g_object_unref)> context_{jsc_context_new(), g_object_unref};
};

TEST_F(PlaceholderPage, PollsEvery700MsAndHandsOverOnlyOnTrue) {
  run("advance(699)");
  EXPECT_EQ(run("calls.length"), "0");
  run("advance(1)");
  EXPECT_EQ(run("calls"), R"([["cabrane_ready",{}]])");

  // Answers that are not exactly true, and a refused call, keep the page polling.
  const std::vector<std::string> not_ready = {"pending[0].resolve(false)", "pending[1].reject(new Error('down'))",
                                              "pending[2].resolve('true')", "pending[3].resolve(1)",
                                              "pending[4].resolve(null)"};
  for (std::size_t i = 0; i < not_ready.size(); ++i) {
    SCOPED_TRACE(not_ready[i]);
    run(not_ready[i]);
    EXPECT_EQ(run("replaced"), "[]");
    run("advance(700)");
    EXPECT_EQ(run("calls.length"), std::to_string(i + 2));
  }

  run("pending[5].resolve(true)");
  EXPECT_EQ(run("replaced"), R"(["http://127.0.0.1:8901/"])");
  run("advance(7000)");
  EXPECT_EQ(run("calls.length"), "6");
}

// Ticks do not wait for each other: several answers may be outstanding, and two true ones hand over once.
TEST_F(PlaceholderPage, OverlappingAnswersHandOverOnce) {
  run("advance(2100)");
  EXPECT_EQ(run("calls.length"), "3");
  run("pending[2].resolve(true); pending[0].resolve(true); pending[1].resolve(true)");
  EXPECT_EQ(run("replaced"), R"(["http://127.0.0.1:8901/"])");
}

TEST_F(PlaceholderPage, SaysSoWhenStartingTakesOverAMinute) {
  run("advance(60000)");
  EXPECT_EQ(run("statusLine.textContent"), R"("Starting…")");
  run("advance(700)");
  EXPECT_EQ(run("statusLine.textContent"), R"("Still starting… if this persists, quit and reopen Tavrin.")");
  run("pending.forEach(p => p.resolve(false)); advance(700)");
  EXPECT_EQ(run("calls.length"), "87");
  run("pending[86].resolve(true)");
  EXPECT_EQ(run("replaced"), R"(["http://127.0.0.1:8901/"])");
}

}  // namespace
