// The boot page in WebKit with a scripted bridge and a virtual clock: routing, the safety net, sign-in, the
// model check, the optional models, the required gate and the hand-over.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "page/boot_page_harness.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;
using Answers = std::map<std::string, std::string>;

// Settings record the boot reads through load_persisted. models_ready false sends a signed-in user
// to the model check instead of the hand-over. An empty granted_at with a null revoked_at counts
// as undecided consent, as the routing cases show.
constexpr const char* kSettings = R"({models_ready: false, consent: {version: "2026.06.1", granted_at: "", revoked_at: null}, warm_models: []})";
// Hardware probe answer. Screens show sizes to one decimal, so free_disk_gb 120.25 appears as
// "120.3 GB". When the inventory is unusable, the warm set's total_download_gb of 3.04 (2.0 +
// 1.04) appears as "3.0 GB". The runtime flag true keeps the optional download button enabled.
constexpr const char* kProbe = R"({capacity: {free_disk_gb: 120.25, total_ram_gb: 16, gpu_class: "cpu_only"},
  recommendation: {tier: "T1", warm_set: [{id: "llama3.2:3b", role_hint: "write", download_size_gb: 2.0},
                                          {id: "qwen2.5:1.5b", role_hint: "fast", download_size_gb: 1.04}],
                   optional_set: [], total_download_gb: 3.04},
  ollama_installed: true, local_slow: false, local_note: ""})";
// One of two recommended models is missing. The screen then reads "1 of 2 … already on this
// computer" and shows only the missing 1.04 GB, rounded to "1.0 GB left".
constexpr const char* kInventoryOneMissing = R"({recommended: [
  {id: "llama3.2:3b", role_hint: "write", download_size_gb: 2.0, installed: true},
  {id: "qwen2.5:1.5b", role_hint: "fast", download_size_gb: 1.04, installed: false}]})";
// Every recommended model is installed. This takes the path that saves models_ready true and hands
// over without showing the optional screen.
constexpr const char* kInventoryAll = R"({recommended: [
  {id: "llama3.2:3b", role_hint: "write", download_size_gb: 2.0, installed: true},
  {id: "qwen2.5:1.5b", role_hint: "fast", download_size_gb: 1.04, installed: true}]})";
// Required models all present, so the required gate lets the boot through to the optional models.
constexpr const char* kRequiredReady = R"({required: [{id: "llama3.2:3b", role_hint: "write", download_size_gb: 2.0, installed: true}],
  required_missing_gb: 0.0, required_ready: true, runtime_available: true})";
// One required model is absent. The gate screen shows required_missing_gb 2.0 as "Download size
// 2.0 GB" and offers no way past.
constexpr const char* kRequiredMissing = R"({required: [{id: "llama3.2:3b", role_hint: "write", download_size_gb: 2.0, installed: false}],
  required_missing_gb: 2.0, required_ready: false, runtime_available: true})";

// Builds the harness's resolve form. The value is pasted in as raw JavaScript source, so
// ok("'true'") resolves with a string while ok("true") resolves with a boolean.
std::string ok(const std::string& value) { return "{ok: " + value + "}"; }
// The text is JSON-escaped, which is also a valid JavaScript string literal, so quotes, angle
// brackets and ampersands reach the page unchanged.
std::string err(const std::string& text) { return "{err: " + json(text).dump() + "}"; }
constexpr const char* kHang = "{hang: true}";

// A signed-in user whose models are not ready and whose machine has one optional model missing.
Answers signed_in() {
  // Baseline answers: the refresh succeeds, tokens are present, settings are not ready, the switch
  // is off, required models are ready and one optional model is missing. A plain load therefore
  // lands on "Add local AI models". Commands not listed, such as begin_social_login or
  // auto_join_mesh, reject with "unscripted <name>" unless a case adds them.
  return {
      {"refresh_session", ok("null")},
      {"get_login_state", ok(R"({access_token: "a", refresh_token: "r"})")},
      {"load_persisted", ok(kSettings)},
      {"contribute_feature_enabled", ok("false")},
      {"probe_hardware", ok(kProbe)},
      {"list_model_inventory", ok(kInventoryOneMissing)},
      {"required_model_status", ok(kRequiredReady)},
      {"save_settings", ok("null")},
      {"cabrane_ready", ok("false")},
  };
}

// Joins the answers into one object literal. Keys are JSON-quoted, specs are pasted raw, and the
// trailing comma after the last entry is legal in JavaScript. An empty map gives "{}".
std::string script(const Answers& answers) {
  std::string out = "{";
  for (const auto& [cmd, spec] : answers) out += json(cmd).dump() + ": " + spec + ",\n";
  return out + "}";
}

// base is taken by value, so the caller's set stays unchanged. A change replaces the whole spec
// for that command, and calls can nest, with the inner result used as the next base.
Answers with(Answers base, const Answers& changes) {
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BootPageTest : public ::testing::Test {
 protected:
  // One function-local static page is shared by every test, so the web view is built once per
  // process. Each test must begin with load or load_at, which reset the answers, the clock and the
  // call record.
  static BootPage& page() {
    static BootPage instance;
    return instance;
  }
  // Counts recorded calls of one command by adding each comparison's bool as 0 or 1. It re-reads
  // the call record on every use, so it reflects calls made up to that moment.
  int count(const std::string& command) {
    int n = 0;
    for (const auto& name : page().call_names()) n += name == command;
    return n;
  }
};

// ---- routing --------------------------------------------------------------------------------------------------

TEST_F(BootPageTest, RoutesToTheFirstScreenTheShellsAnswersCallFor) {
  // The three settings variants differ only in consent: granted (granted_at set, not revoked),
  // revoked (both set) and undecided (empty granted_at). Each has models_ready true, so routing
  // reaches the contribution switch.
  const std::string granted = R"({models_ready: true, consent: {granted_at: "2026-01-01T00:00:00Z", revoked_at: null}})";
  const std::string revoked = R"({models_ready: true, consent: {granted_at: "2026-01-01T00:00:00Z", revoked_at: "2026-02-01T00:00:00Z"}})";
  const std::string undecided_ready = R"({models_ready: true, consent: {granted_at: "", revoked_at: null}})";
  struct Case {
    const char* name;
    Answers changes;
    const char* screen;  // a text only that screen shows
    bool join;           // auto_join_mesh called
  };
  // Only a strict boolean true from the switch counts as on. A rejection or the string 'true' both
  // route straight to the hand-over. With the switch on, undecided consent shows the notice,
  // revoked consent hands over without joining, and only granted consent calls auto_join_mesh.
  const std::vector<Case> cases = {
      {"no session", {{"get_login_state", ok("null")}}, "Create your account", false},
      {"session read fails", {{"get_login_state", err("keyring locked")}}, "Create your account", false},
      {"refresh fails, session there", {{"refresh_session", err("session refresh failed: HTTP 503")}},
       "Add local AI models", false},
      {"models not ready", {}, "Add local AI models", false},
      {"models ready, switch off, consent granted", {{"load_persisted", ok(granted)}}, "Starting Tavrin…", false},
      {"switch off, consent undecided", {{"load_persisted", ok(undecided_ready)}}, "Starting Tavrin…", false},
      {"switch fails", {{"load_persisted", ok(undecided_ready)}, {"contribute_feature_enabled", err("x")}},
       "Starting Tavrin…", false},
      {"switch answers a truthy non-true", {{"load_persisted", ok(undecided_ready)}, {"contribute_feature_enabled", ok("'true'")}},
       "Starting Tavrin…", false},
      {"switch on, consent undecided", {{"load_persisted", ok(undecided_ready)}, {"contribute_feature_enabled", ok("true")}},
       "One thing before you start", false},
      {"switch on, consent granted", {{"load_persisted", ok(granted)}, {"contribute_feature_enabled", ok("true")}},
       "Starting Tavrin…", true},
      {"switch on, consent revoked", {{"load_persisted", ok(revoked)}, {"contribute_feature_enabled", ok("true")}},
       "Starting Tavrin…", false},
  };
  // Each case reloads the shared page with its own answers. SCOPED_TRACE attaches the case name to
  // any failure inside the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page().load(script(with(signed_in(), c.changes)));
    EXPECT_TRUE(contains(page().screen_text(), c.screen)) << page().screen_text();
    const auto names = page().call_names();
    // A failing ASSERT returns from the whole test body, so the cases after it do not run.
    ASSERT_GE(names.size(), 2u);
    // The refresh comes first and the session read second on every route, even when the refresh
    // rejects.
    EXPECT_EQ(names[0], "refresh_session");
    EXPECT_EQ(names[1], "get_login_state");
    // auto_join_mesh is unscripted in signed_in, so the call rejects but is still recorded. The
    // count checks that the call was attempted, not that it succeeded.
    EXPECT_EQ(count("auto_join_mesh"), c.join ? 1 : 0);
  }
}

TEST_F(BootPageTest, SafetyNetNamesTheStepThatHangs) {
  struct Case {
    const char* name;
    Answers changes;
    const char* step;
  };
  // A hang in the contribution switch is reported under load_persisted, not under its own command
  // name, as this table expects.
  const std::vector<Case> cases = {
      {"session read", {{"get_login_state", kHang}}, "get_login_state"},
      {"settings read", {{"load_persisted", kHang}}, "load_persisted"},
      {"contribution switch", {{"contribute_feature_enabled", kHang}}, "load_persisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page().load(script(with(signed_in(), c.changes)));
    // The clock starts at 0 and the refresh answers at once. One millisecond before the 15 s
    // budget the problem screen must be absent, and at exactly 15000 it must appear.
    page().advance(14999);
    EXPECT_FALSE(contains(page().screen_text(), "didn't finish")) << page().screen_text();
    page().advance(1);
    // Compares the whole screen, so any extra or reordered text on the problem screen fails the
    // test.
    EXPECT_EQ(page().screen_text(), std::string("Tavrin didn't finish starting The step that didn't finish: ") + c.step +
                                        " This step did not finish within 15s. Try again If this keeps happening, "
                                        "quit and reopen Tavrin.");
    // Try again asks for the bare page address, and the harness only records it. The
    // single-element expectation in every iteration depends on each load starting with an empty
    // navigation list.
    page().click("b-retry");
    EXPECT_EQ(page().navigations(), std::vector<std::string>{"tavrin://localhost/index.html"});
  }
}

TEST_F(BootPageTest, ALateAnswerReplacesTheProblemScreen) {
  // The session read hangs, so the safety net fires at 15 s. Releasing the read afterwards with
  // null must still route on to the sign-in screen, replacing the problem screen.
  page().load(script(with(signed_in(), {{"get_login_state", kHang}})));
  page().advance(15000);
  ASSERT_TRUE(contains(page().screen_text(), "didn't finish"));
  page().release("get_login_state", "null");
  EXPECT_TRUE(contains(page().screen_text(), "Create your account")) << page().screen_text();
}

// A refresh that waits on another process's lock must not use up the boot's budget; one that never answers is
// given up after its own budget and the boot goes on.
TEST_F(BootPageTest, RefreshHasABudgetOfItsOwn) {
  // While the refresh hangs, nothing else is asked. At 9999 ms the session read has not started,
  // and at 10000 ms the refresh is abandoned and the rest of the boot settles on the model screen.
  page().load(script(with(signed_in(), {{"refresh_session", kHang}})));
  EXPECT_EQ(page().call_names(), std::vector<std::string>{"refresh_session"});
  page().advance(9999);
  EXPECT_EQ(count("get_login_state"), 0);
  page().advance(1);
  EXPECT_TRUE(contains(page().screen_text(), "Add local AI models")) << page().screen_text();

  // Both calls hang. The 15 s boot budget starts only after the 10 s refresh budget runs out, so
  // the problem screen appears at 25000 ms, not at 15000, and names get_login_state.
  page().load(script(with(signed_in(), {{"refresh_session", kHang}, {"get_login_state", kHang}})));
  page().advance(10000 + 14999);
  EXPECT_FALSE(contains(page().screen_text(), "didn't finish"));
  page().advance(1);
  EXPECT_TRUE(contains(page().screen_text(), "The step that didn't finish: get_login_state")) << page().screen_text();
}

TEST_F(BootPageTest, DeadEndsAfterTheBootShowTheProblemScreen) {
  // The settings reload after a sign-in fails.
  page().load(script(with(signed_in(), {{"get_login_state", ok("null")},
                                        {"begin_social_login", ok(R"({access_token: "a"})")},
                                        {"load_persisted", err("settings store unreadable")}})));
  // begin_social_login resolves at once, so the click completes sign-in. The settings reload that
  // follows rejects, and the problem screen shows the step name followed by the rejection text.
  page().click("b-apple");
  EXPECT_TRUE(contains(page().screen_text(), "The step that didn't finish: load_persisted settings store unreadable"))
      << page().screen_text();
  EXPECT_TRUE(page().has("b-retry"));

  // Saving models_ready on the all-installed path fails.
  page().load(script(with(signed_in(), {{"list_model_inventory", ok(kInventoryAll)},
                                        {"save_settings", err("disk full")}})));
  // With all models installed, the boot saves models_ready without user action. A rejected save
  // becomes a problem screen rather than a hand-over.
  EXPECT_TRUE(contains(page().screen_text(), "The step that didn't finish: save_settings disk full"))
      << page().screen_text();
}

// ---- sign-in --------------------------------------------------------------------------------------------------

TEST_F(BootPageTest, SignInSendsTheConnectionAndOnlyAValidTrimmedAddress) {
  struct Case {
    const char* name;
    const char* field;     // typed address, or null for a button
    const char* trigger;   // element clicked, or "enter"
    json sent;             // begin_social_login's arguments, or null when nothing may be sent
  };
  // These cases pin the address rule. The address is trimmed first, including a tab. It needs
  // exactly one @, a non-empty part before it, no inner space, and a dot after the @ that is not
  // the last character. A dot directly after the @ is accepted. Each rejected address sends
  // nothing.
  const std::vector<Case> cases = {
      {"apple", nullptr, "b-apple", json{{"connection", "apple"}}},
      {"google", nullptr, "b-google", json{{"connection", "google-oauth2"}}},
      {"email", "a@b.co", "b-email", json{{"connection", "email"}, {"loginHint", "a@b.co"}}},
      {"padded email", "  a@b.co \t", "b-email", json{{"connection", "email"}, {"loginHint", "a@b.co"}}},
      {"enter key", "x.y@mail.example.org", "enter", json{{"connection", "email"}, {"loginHint", "x.y@mail.example.org"}}},
      {"dots before the last", "a@.b.c", "b-email", json{{"connection", "email"}, {"loginHint", "a@.b.c"}}},
      {"no dot", "a@b", "b-email", nullptr},
      {"dot last", "a@b.", "b-email", nullptr},
      {"no local part", "@b.c", "b-email", nullptr},
      {"space inside", "a b@c.d", "b-email", nullptr},
      {"two at signs", "a@b@c.d", "enter", nullptr},
      {"empty", "", "b-email", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sign-in call hangs, so the "in progress" state with disabled controls stays on screen
    // long enough to inspect.
    page().load(script(with(signed_in(), {{"get_login_state", ok("null")}, {"begin_social_login", kHang}})));
    // JSON-escaping the typed address keeps the tab and spaces intact inside the JavaScript
    // string.
    if (c.field) page().run("document.getElementById('email').value = " + json(c.field).dump() + ";");
    if (std::string(c.trigger) == "enter") {
      // The Enter key is sent as a bubbling keydown on the field itself, not as a click, to prove
      // it triggers the same email path.
      page().run("document.getElementById('email').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
    } else {
      page().click(c.trigger);
    }
    json sent = nullptr;
    // Keeps the arguments of the last begin_social_login call. The value stays null when the page
    // sent nothing, which matches the null expectation of the rejected cases.
    for (const auto& call : page().calls()) if (call[0] == "begin_social_login") sent = call[1];
    EXPECT_EQ(sent, c.sent);
    const std::string message = page().eval("document.getElementById('m').textContent").get<std::string>();
    const bool error_style = page().eval("document.getElementById('m').classList.contains('err')").get<bool>();
    // A rejected address leaves the email button usable and shows an error-styled message. An
    // accepted one disables all four sign-in controls while the browser step runs.
    if (c.sent.is_null()) {
      EXPECT_EQ(message, "Enter a valid email address.");
      EXPECT_TRUE(error_style);
      EXPECT_FALSE(page().disabled("b-email"));
    } else {
      EXPECT_EQ(message, "Opening your browser to sign in…");
      EXPECT_FALSE(error_style);
      for (const char* id : {"b-apple", "b-google", "email", "b-email"}) EXPECT_TRUE(page().disabled(id)) << id;
    }
  }
}

TEST_F(BootPageTest, SignInOutcome) {
  // Failure: the text as it came, controls usable again, the address kept.
  page().load(script(with(signed_in(), {{"get_login_state", ok("null")}, {"begin_social_login", kHang}})));
  page().run("document.getElementById('email').value = 'me@host.dev';");
  page().click("b-email");
  // The third argument false makes the hung call reject. The rejection text contains a tag and an
  // entity, and the exact textContent plus the zero count of <b> elements show it was inserted as
  // text, not parsed as HTML.
  page().release("begin_social_login", R"("timed out waiting for the sign-in <b>&amp;</b>")", false);
  EXPECT_EQ(page().eval("document.getElementById('m').textContent"),
            "Sign-in failed: timed out waiting for the sign-in <b>&amp;</b>");
  EXPECT_EQ(page().eval("document.querySelectorAll('#screen b').length"), 0);
  EXPECT_TRUE(page().eval("document.getElementById('m').classList.contains('err')").get<bool>());
  for (const char* id : {"b-apple", "b-google", "email", "b-email"}) EXPECT_FALSE(page().disabled(id)) << id;
  // A failed sign-in must leave the typed address in the field.
  EXPECT_EQ(page().eval("document.getElementById('email').value"), "me@host.dev");

  // Success: the message, then the routing after sign-in.
  page().click("b-google");
  EXPECT_EQ(count("load_persisted"), 0);
  // Rewrites the live answer table so the settings reload after sign-in hangs. This freezes the
  // screen on the success message instead of routing on.
  page().run("window.__h.answers.load_persisted = {hang: true};");
  page().release("begin_social_login", R"({access_token: "a"})");
  EXPECT_EQ(page().eval("document.getElementById('m').textContent"), "Signed in! Setting things up…");
  EXPECT_EQ(count("load_persisted"), 1);
}

// ---- model check, optional models ----------------------------------------------------------------------------

TEST_F(BootPageTest, ModelCheckFailsClosed) {
  struct Case {
    const char* name;
    Answers changes;
  };
  const std::vector<Case> cases = {
      {"probe fails", {{"probe_hardware", err("nvidia-smi <timed out> & gone")}}},
      {"required status fails", {{"required_model_status", err("nvidia-smi <timed out> & gone")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rejected probe or required-status check both lead to the same screen, and the rejection
    // text with its markup is shown verbatim.
    page().load(script(with(signed_in(), c.changes)));
    EXPECT_EQ(page().screen_text(),
              "Couldn't check your models Tavrin needs to check that its required models are on this computer before "
              "it opens. nvidia-smi <timed out> & gone Try again");
    // Two minutes pass with no hand-over, which shows a failed check never falls through to
    // starting the engine.
    page().advance(120000);
    EXPECT_EQ(count("cabrane_ready"), 0) << "never hands over";
    const int probes = count("probe_hardware");
    // Recheck starts the model check again, which asks the probe once more.
    page().click("b-recheck");
    EXPECT_EQ(count("probe_hardware"), probes + 1);
  }
}

TEST_F(BootPageTest, AllRecommendedInstalledSavesReadyIntoTheCurrentRecordAndHandsOver) {
  // The record as stored now differs from the one the page loaded at boot: only models_ready may change.
  page().load(script(with(signed_in(), {
      {"list_model_inventory", ok(kInventoryAll)},
      {"load_persisted", R"([{ok: {models_ready: false, warm_models: []}},
                             {ok: {models_ready: false, warm_models: ["llama3.2:3b"], node_id: "n1"}}])"}})));
  // Keeps the arguments of the last save_settings call, or null when nothing was saved.
  json saved = nullptr;
  for (const auto& call : page().calls()) if (call[0] == "save_settings") saved = call[1];
  EXPECT_EQ(saved, json::parse(R"({"settings":{"models_ready":true,"warm_models":["llama3.2:3b"],"node_id":"n1"}})"));
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
}

TEST_F(BootPageTest, OptionalModelsScreen) {
  struct Case {
    const char* name;
    Answers changes;
    const char* text;  // the whole screen
    bool download_enabled;
  };
  // Swaps the 22-character "…installed: true" text in the probe for its false form, giving a probe
  // that reports no runtime while everything else stays the same.
  const std::string probe_no_runtime = std::string(kProbe).replace(std::string(kProbe).find("ollama_installed: true"), 22, "ollama_installed: false");
  // Sizes round to one decimal (120.25 → 120.3, 1.04 → 1.0, 3.04 → 3.0, 8.05 → 8.1). A failed
  // inventory falls back to the probe's warm set, counted as all missing. No runtime disables
  // download and adds a note. In the last case the warm set is empty, yet the screen still counts
  // from the inventory.
  const std::vector<Case> cases = {
      {"one of two installed", {},
       "Add local AI models Tavrin runs AI models right on this computer — private, fast, no per-query fees. Your "
       "required models are installed; these extra ones are optional, and you can add them later. Only the models you "
       "don't already have will download. 1 of 2 recommended models are already on this computer — only 1.0 GB left "
       "to download. Free disk 120.3 GB RAM 16.0 GB GPU cpu_only Download (1.0 GB) — Tavrin opens when done Not now — "
       "open Tavrin",
       true},
      {"inventory fails: the warm set, all missing", {{"list_model_inventory", err("down")}},
       "Add local AI models Tavrin runs AI models right on this computer — private, fast, no per-query fees. Your "
       "required models are installed; these extra ones are optional, and you can add them later. Only the models you "
       "don't already have will download. Recommended set: 3.0 GB total (2 models). Free disk 120.3 GB RAM 16.0 GB GPU "
       "cpu_only Download (3.0 GB) — Tavrin opens when done Not now — open Tavrin",
       true},
      {"no items", {{"list_model_inventory", ok("{recommended: []}")}},
       "Add local AI models Tavrin runs AI models right on this computer — private, fast, no per-query fees. Your "
       "required models are installed; these extra ones are optional, and you can add them later. Only the models you "
       "don't already have will download. Recommended set: 0.0 GB total (0 models). Free disk 120.3 GB RAM 16.0 GB GPU "
       "cpu_only Download (0.0 GB) — Tavrin opens when done Not now — open Tavrin",
       true},
      {"no runtime", {{"probe_hardware", ok(probe_no_runtime)}},
       "Add local AI models Tavrin runs AI models right on this computer — private, fast, no per-query fees. Your "
       "required models are installed; these extra ones are optional, and you can add them later. Only the models you "
       "don't already have will download. 1 of 2 recommended models are already on this computer — only 1.0 GB left "
       "to download. Free disk 120.3 GB RAM 16.0 GB GPU cpu_only Download (1.0 GB) — Tavrin opens when done Not now — "
       "open Tavrin The model runtime isn't available on this computer, so these extra models can't be downloaded "
       "yet. Your required models are already installed, so Tavrin still works.",
       false},
      {"apple metal and a slow note with markup",
       {{"probe_hardware", ok(R"({capacity: {free_disk_gb: 2, total_ram_gb: 8.05, gpu_class: "apple_metal"},
           recommendation: {warm_set: []}, ollama_installed: true, local_slow: true,
           local_note: "Slow <b>here</b> & </script> there"})")}},
       "Add local AI models Tavrin runs AI models right on this computer — private, fast, no per-query fees. Your "
       "required models are installed; these extra ones are optional, and you can add them later. Only the models you "
       "don't already have will download. 1 of 2 recommended models are already on this computer — only 1.0 GB left "
       "to download. Free disk 2.0 GB RAM 8.1 GB GPU Apple Silicon (Metal) Slow <b>here</b> & </script> there Download "
       "(1.0 GB) — Tavrin opens when done Not now — open Tavrin",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page().load(script(with(signed_in(), c.changes)));
    EXPECT_EQ(page().screen_text(), c.text);
    EXPECT_EQ(page().disabled("b-dl"), !c.download_enabled);
    // Neither the note's <b> nor its </script> may become an element, which shows probe text is
    // inserted as text.
    EXPECT_EQ(page().eval("document.querySelectorAll('#screen b, #screen script').length"), 0);
  }
}

TEST_F(BootPageTest, NotNowSavesNotReadyAndHandsOver) {
  // save_settings rejects here, yet the hand-over still follows. Not now ignores a failed save.
  page().load(script(with(signed_in(), {{"save_settings", err("ignored")}})));
  page().click("b-later");
  json saved = nullptr;
  for (const auto& call : page().calls()) if (call[0] == "save_settings") saved = call[1];
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["settings"]["models_ready"], false);
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
}

// Status answers, one per tick, as the shell's downloader reports a run.
std::string status(bool active, const std::string& current, const std::string& failed = "[]",
                   const std::string& queue = "[]") {
  // Builds one download-status answer. completed is always empty, while failed and queue are
  // pasted as raw JavaScript arrays.
  return "{ok: {active: " + std::string(active ? "true" : "false") + ", current: " + current +
         ", completed: [], failed: " + failed + ", queue: " + queue + "}}";
}
std::string progress(const std::string& id, double percent, const std::string& message) {
  // Builds the current-download entry. std::to_string prints 25 as "25.000000", which still parses
  // in JavaScript as the number 25 and appears as "25%".
  return "{model_id: " + json(id).dump() + ", status: 'downloading', completed: 1, total: 2, percent: " +
         std::to_string(percent) + ", message: " + json(message).dump() + "}";
}

TEST_F(BootPageTest, OptionalDownloadProgressAndEnd) {
  // The status answers are consumed one per poll, and the last one, inactive, repeats.
  // load_persisted's second answer already says ready, which must not end the optional run early.
  page().load(script(with(signed_in(), {
      {"start_model_download", ok("null")},
      {"get_model_download_status", "[" + status(true, progress("qwen2.5:1.5b", 25, "pulling <abc>&")) + ", " +
                                        status(true, progress("qwen2.5:1.5b", 180, "pulling")) + ", " +
                                        status(false, "null") + "]"},
      // Already true from the required download once the boot has read it: must not end this run by itself.
      {"load_persisted", "[" + ok(kSettings) + ", " + ok(R"({models_ready: true})") + "]"}})));
  page().click("b-dl");
  json started = nullptr;
  for (const auto& call : page().calls()) if (call[0] == "start_model_download") started = call[1];
  // Optional downloads start with includeOptional false and modelIds null, unlike the required
  // gate, which lists ids.
  EXPECT_EQ(started, json::parse(R"({"includeOptional":false,"modelIds":null})"));
  EXPECT_EQ(page().eval("document.getElementById('ptext').textContent"), "starting…");
  // The first status poll comes 700 ms after the click, not before.
  page().advance(699);
  EXPECT_EQ(count("get_model_download_status"), 0);
  page().advance(1);
  // The current model's id, message and percent come from the first status answer, with the
  // message's markup shown as text.
  EXPECT_EQ(page().eval("document.getElementById('ptext').textContent"), "qwen2.5:1.5b: pulling <abc>& (25%)");
  EXPECT_EQ(page().eval("document.getElementById('fill').style.width"), "25%");
  page().advance(700);
  // A percent above 100 fills the bar only to 100%, while the text still shows the reported 180.
  EXPECT_EQ(page().eval("document.getElementById('fill').style.width"), "100%") << "capped";
  EXPECT_EQ(page().eval("document.getElementById('ptext').textContent"), "qwen2.5:1.5b: pulling (180%)");
  EXPECT_EQ(count("cabrane_ready"), 0);
  page().advance(700);
  // At the third poll the run is inactive with nothing failed, so the page hands over.
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
}

TEST_F(BootPageTest, OptionalDownloadOutcomes) {
  struct Case {
    const char* name;
    Answers changes;
    int ms;             // time after the click
    const char* text;   // the screen then
  };
  // A refused start shows its error under the progress screen and stays there. An inactive run
  // with a non-empty queue keeps polling. Failures are listed, and the hand-over comes 2.5 s after
  // that poll: still listed at 700 + 2499 ms, handed over at 700 + 2500 ms.
  const std::vector<Case> cases = {
      {"refused start", {{"start_model_download", err("a model download is already running")}}, 5000,
       "Downloading models starting… Tavrin opens automatically when this finishes. a model download is already running"},
      {"cancelled run keeps polling", {{"start_model_download", ok("null")},
                                       {"get_model_download_status", status(false, "null", "[]", "['qwen2.5:1.5b']")}},
       30000, "Downloading models starting… Tavrin opens automatically when this finishes."},
      {"partial failure", {{"start_model_download", ok("null")},
                           {"get_model_download_status", status(false, progress("b", 0, "x"), "['a', 'b']")}},
       700 + 2499, "Downloading models b: x (0%) Tavrin opens automatically when this finishes. Some models failed: a, "
                   "b — continuing with what downloaded."},
      {"partial failure, 2.5 s later", {{"start_model_download", ok("null")},
                                        {"get_model_download_status", status(false, "null", "['a']")}},
       700 + 2500, "Starting Tavrin…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page().load(script(with(signed_in(), c.changes)));
    page().click("b-dl");
    page().advance(c.ms);
    EXPECT_EQ(page().screen_text(), c.text);
  }
}

// ---- required gate ---------------------------------------------------------------------------------------------

TEST_F(BootPageTest, RequiredGateScreens) {
  // Required models are missing. The gate offers only the download, and there is no Not now
  // button.
  page().load(script(with(signed_in(), {{"required_model_status", ok(kRequiredMissing)}})));
  EXPECT_EQ(page().screen_text(),
            "Download required models Tavrin needs a small AI model on this computer before it can run any search — "
            "Halvo and Orvane included. It's a one-time download. Download size 2.0 GB Free disk 120.3 GB Model "
            "llama3.2:3b Download (2.0 GB) — Tavrin opens when done");
  EXPECT_FALSE(page().has("b-later")) << "no way past the gate";

  // Two required ids, one containing markup, are joined with ", " as text. 4.25 GB rounds to 4.3.
  // With no runtime there is no download button, only Check again.
  const std::string no_runtime = R"({required: [{id: "llama3.2:3b"}, {id: "<b>x</b>&"}], required_missing_gb: 4.25,
                                     required_ready: false, runtime_available: false})";
  page().load(script(with(signed_in(), {{"required_model_status", ok(no_runtime)}})));
  EXPECT_EQ(page().screen_text(),
            "Download required models Tavrin needs a small AI model on this computer before it can run any search — "
            "Halvo and Orvane included. It's a one-time download. Download size 4.3 GB Free disk 120.3 GB Model "
            "llama3.2:3b, <b>x</b>& The model runtime Tavrin uses isn't available on this computer, so the download "
            "can't start. Reinstall Tavrin, or install Ollama (https://ollama.com/download), then check again. Check "
            "again");
  EXPECT_FALSE(page().has("b-dl"));
  EXPECT_EQ(page().eval("document.querySelectorAll('#screen b').length"), 0);
  const int probes = count("probe_hardware");
  // Check again starts the whole model check again, which shows up as one more probe call.
  page().click("b-again");
  EXPECT_EQ(count("probe_hardware"), probes + 1);
}

TEST_F(BootPageTest, RequiredDownloadEndsWhenTheServerHoldsTheModels) {
  // The ids listed as required become modelIds in the start call, so both are requested, not only
  // the first.
  const std::string two = R"({required: [{id: "llama3.2:3b"}, {id: "nomic-embed-text"}], required_missing_gb: 2.5,
                              required_ready: false, runtime_available: true})";
  page().load(script(with(signed_in(), {
      {"required_model_status", "[" + ok(two) + ", " + ok(two) + ", " + ok(two) + ", " + ok(kRequiredReady) + "]"},
      {"start_model_download", ok("null")},
      {"get_model_download_status", status(true, progress("llama3.2:3b", 40, "pulling"))},
      {"list_model_inventory", ok(kInventoryAll)}})));
  page().click("b-dl");
  json started = nullptr;
  for (const auto& call : page().calls()) if (call[0] == "start_model_download") started = call[1];
  EXPECT_EQ(started, json::parse(R"({"includeOptional":false,"modelIds":["llama3.2:3b","nomic-embed-text"]})"));
  // Two ticks of 700 ms have passed, and the screen shows the current model's progress.
  page().advance(1400);
  EXPECT_EQ(page().screen_text(), "Downloading required models llama3.2:3b: pulling (40%) Tavrin opens automatically "
                                  "when this finishes.");
  // Ready at the third tick: the settings are read again and the model check runs with them, which finds every
  // model installed, saves and hands over.
  const int loads = count("load_persisted");
  page().advance(700);
  // Two settings reads follow readiness: one when the gate clears, and one more on the
  // all-installed path that re-reads before saving.
  EXPECT_EQ(count("load_persisted"), loads + 2);
  EXPECT_EQ(count("save_settings"), 1);
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
}

TEST_F(BootPageTest, RequiredDownloadFailures) {
  struct Case {
    const char* name;
    Answers changes;
    int ms;
    const char* text;
  };
  // An inactive status with nothing failed and nothing current.
  const std::string inactive = status(false, "null");
  // A refused start fails at once. Failed ids are listed verbatim. An inactive run with no
  // failures keeps polling after 28 ticks (19.6 s) but has stopped after 29 (20.3 s), so the cut
  // lies between. Errors from both status calls are ignored and polling continues.
  const std::vector<Case> cases = {
      {"refused start", {{"start_model_download", err("run hardware probe first")}}, 0,
       "Download didn't finish run hardware probe first Try again"},
      {"failed ids", {{"start_model_download", ok("null")},
                      {"get_model_download_status", status(false, progress("llama3.2:3b", 0, "x"), "['llama3.2:3b', '<i>z</i>']")}},
       700, "Download didn't finish These models failed to download: llama3.2:3b, <i>z</i>. Check your internet "
            "connection and free disk space, then try again. Try again"},
      {"inactive without failures at 19.6 s keeps polling", {{"start_model_download", ok("null")},
                                                            {"get_model_download_status", inactive}},
       19600, "Downloading required models starting… Tavrin opens automatically when this finishes."},
      {"inactive without failures at 20.3 s stopped", {{"start_model_download", ok("null")},
                                                       {"get_model_download_status", inactive}},
       20300, "Download didn't finish The download stopped before it finished. Check your internet connection and "
              "free disk space, then try again. Try again"},
      {"status errors are ignored", {{"start_model_download", ok("null")},
                                     {"get_model_download_status", err("x")},
                                     {"required_model_status", "[" + ok(kRequiredMissing) + ", " + err("y") + "]"}},
       30000, "Downloading required models starting… Tavrin opens automatically when this finishes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nested with: the gate answers form the base and each case's changes override them, so the
    // last case's required_model_status array replaces the plain missing answer.
    page().load(script(with(signed_in(), with({{"required_model_status", ok(kRequiredMissing)}}, c.changes))));
    page().click("b-dl");
    page().advance(c.ms);
    EXPECT_EQ(page().screen_text(), c.text);
    // The failed id '<i>z</i>' must stay text, with no <i> element created.
    EXPECT_EQ(page().eval("document.querySelectorAll('#screen i').length"), 0);
  }
  // "Try again" runs the model check again.
  const int probes = count("probe_hardware");
  // The start is refused, so Try again is on screen at once. Its click reruns the model check: one
  // probe at boot plus one for the rerun.
  page().load(script(with(signed_in(), {{"required_model_status", ok(kRequiredMissing)},
                                        {"start_model_download", err("no")}})));
  page().click("b-dl");
  page().click("b-retry-dl");
  EXPECT_GE(count("probe_hardware"), 2);
  (void)probes;
}

TEST_F(BootPageTest, RequiredGateCallsTheDownloadStoppedOnlyWhenTheServerSaysTheModelIsMissing) {
  const std::string inactive = status(false, "null");
  const std::string downloading =
      "Downloading required models starting… Tavrin opens automatically when this finishes.";
  const std::string stopped =
      "Download didn't finish The download stopped before it finished. Check your internet "
      "connection and free disk space, then try again. Try again";
  struct Case {
    const char* name;
    std::string status_after_start;  // the required status at every tick of the download screen
    std::string download_status;
    // Refers to one of the two strings above, which outlive the table.
    const std::string& text;  // after 30 s
  };
  // The first required answer is used at boot and sends the page to the gate, while the second
  // repeats for every tick. Only an answer saying the model is missing lets an inactive download
  // count as stopped. A failing answer, or one without the required list's verdict, keeps the page
  // downloading.
  const std::vector<Case> cases = {
      {"status fails: not known, keep asking", err("http error: tags timed out"), inactive, downloading},
      {"failed ids while the status fails", err("x"), status(false, "null", "['llama3.2:3b']"), downloading},
      {"status without an answer to the question", ok("{required: []}"), inactive, downloading},
      {"status says missing", ok(kRequiredMissing), inactive, stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page().load(script(
        with(signed_in(), {{"required_model_status", "[" + ok(kRequiredMissing) + ", " + c.status_after_start + "]"},
                           {"start_model_download", ok("null")},
                           {"get_model_download_status", c.download_status}})));
    page().click("b-dl");
    // 30 s is past the roughly 20 s point at which an inactive run is called stopped when the
    // status says missing.
    page().advance(30000);
    EXPECT_EQ(page().screen_text(), c.text);
  }
}

TEST_F(BootPageTest, RequiredGateWaitsForItsLastQuestionBeforeAskingAgain) {
  // Required answers in order: missing at boot, a hang at the first tick, then missing for every
  // later call.
  page().load(script(with(signed_in(), {{"required_model_status",
                                         "[" + ok(kRequiredMissing) + ", " + kHang + ", " + ok(kRequiredMissing) + "]"},
                                        {"start_model_download", ok("null")},
                                        {"get_model_download_status", status(true, "null")}})));
  page().click("b-dl");
  const int before = count("required_model_status");
  // Ten ticks' worth of time passes while the first tick's question still hangs.
  page().advance(10 * 700);
  // The first tick's question never came back: no tick asked again on top of it.
  EXPECT_EQ(count("required_model_status"), before + 1);
  EXPECT_EQ(count("get_model_download_status"), 0);
  page().release("required_model_status", kRequiredMissing);
  // One millisecond after the release, the waiting tick goes on to the download status without
  // asking the required question again.
  page().advance(1);
  EXPECT_EQ(count("get_model_download_status"), 1);
  EXPECT_EQ(count("required_model_status"), before + 1);
  page().advance(700);
  // The next 700 ms tick asks again, now that no question is outstanding.
  EXPECT_EQ(count("required_model_status"), before + 2);
}

// ---- hand-over and device name ---------------------------------------------------------------------------------

TEST_F(BootPageTest, HandOverPollsEvery700MsAndReplacesTheLocationOnce) {
  // The answers are false, a rejection, the string 'true' and then true. Only the strict true at
  // the fourth tick (2800 ms) navigates.
  page().load(script(with(signed_in(), {{"load_persisted", ok("{models_ready: true}")},
                                        {"cabrane_ready", "[{ok: false}, {err: 'refused'}, {ok: 'true'}, {ok: true}]"}})));
  page().advance(699);
  EXPECT_EQ(count("cabrane_ready"), 0);
  page().advance(1);
  EXPECT_EQ(count("cabrane_ready"), 1);
  page().advance(1400);
  EXPECT_EQ(page().navigations(), std::vector<std::string>{});
  page().advance(700);
  // The engine's local address, to which the page sends the window once it reports ready.
  EXPECT_EQ(page().navigations(), std::vector<std::string>{"http://127.0.0.1:8901/"});
  page().advance(7000);
  // Seven more seconds bring no further asks after the single navigation.
  EXPECT_EQ(count("cabrane_ready"), 4) << "polling stops";
}

TEST_F(BootPageTest, HandOverSaysSoAfterAMinute) {
  page().load(script(with(signed_in(), {{"load_persisted", ok("{models_ready: true}")}})));
  // 60200 ms is tick 86 at 700 ms per tick. The tick at 60.2 s is the first past the minute.
  page().advance(60199);
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
  page().advance(1);  // the tick at 60.2 s is the first past the minute
  EXPECT_EQ(page().screen_text(), "Still starting the idea engine… if this persists, quit and reopen Tavrin.");
  page().advance(600000);
  // About 944 ticks fit in the next 600 s, so more than 900 asks show polling never gives up.
  EXPECT_GT(count("cabrane_ready"), 900) << "polls without end";
}

// While the engine's page loads (slowly, or from an engine that never answers), the boot page stays on screen:
// its minute message still comes, and it never starts the load over: a page still arriving would be cut off, and
// the shell brings the window back here by itself when the load fails or stops arriving.
TEST_F(BootPageTest, HandOverKeepsGoingWhileTheEnginesPageLoads) {
  // The engine answers ready at the first tick.
  page().load(
      script(with(signed_in(), {{"load_persisted", ok("{models_ready: true}")}, {"cabrane_ready", ok("true")}})));
  page().advance(700);
  EXPECT_EQ(page().navigations(), std::vector<std::string>{"http://127.0.0.1:8901/"});
  // Brings the clock to 60.2 s, the first tick past the minute, showing the minute message still
  // comes after navigating.
  page().advance(60200 - 700);
  EXPECT_EQ(page().screen_text(), "Still starting the idea engine… if this persists, quit and reopen Tavrin.");
  page().advance(600000);
  // After navigating, the page asks no more and never navigates a second time.
  EXPECT_EQ(count("cabrane_ready"), 1) << "asked again while the engine's page may still be arriving";
  EXPECT_EQ(page().navigations().size(), 1u);
}

// The shell sends the window back to "?handover=<start>" when a load of the engine's page fails or hangs: the
// page goes straight to the hand-over, and its minute counts from that start.
TEST_F(BootPageTest, AReturnGoesStraightToTheHandOverAndKeepsItsStart) {
  struct Case {
    const char* query;
    long long clock_ms;
    const char* text;
  };
  const char* slow = "Still starting the idea engine… if this persists, quit and reopen Tavrin.";
  // The elapsed time is the clock minus the start in the address. 30000 − 1000 is under a minute,
  // and 61001 − 1000 is just over it, so the slow message shows at once. A start of 90000 lies
  // ahead of a clock at 61001, which counts as not yet slow.
  for (const Case& c : {Case{"?handover=1000", 30000, "Starting Tavrin…"}, Case{"?handover=1000", 61001, slow},
                        Case{"?handover=90000", 61001, "Starting Tavrin…"}}) {
    SCOPED_TRACE(std::string(c.query) + " at " + std::to_string(c.clock_ms));
    page().load_at(c.query, c.clock_ms, script(with(signed_in(), {{"cabrane_ready", "[{ok: false}, {ok: true}]"}})));
    EXPECT_EQ(page().screen_text(), c.text);
    // A return loads straight into the hand-over, with no session read and no model check.
    EXPECT_EQ(page().call_names(), std::vector<std::string>{}) << "no sign-in or model check again";
    // Two ticks: the first answer is false and the second is true, which navigates.
    page().advance(1400);
    EXPECT_EQ(page().navigations(), std::vector<std::string>{"http://127.0.0.1:8901/"});
  }
  // The minute counts from the start the address carries, not from the return.
  page().load_at("?handover=1000", 30000, script(with(signed_in(), {})));
  page().advance(31000 - 700);
  EXPECT_EQ(page().screen_text(), "Starting Tavrin…");
  page().advance(1400);
  EXPECT_EQ(page().screen_text(), slow);
}

TEST_F(BootPageTest, TheHandOverKeepsItsStartInThePagesAddress) {
  // Reaching the hand-over writes its start, the clock at that moment (5000), into the address as
  // ?handover=5000. This lets a return keep the same start.
  page().load_at("", 5000, script(with(signed_in(), {{"load_persisted", ok("{models_ready: true}")}})));
  EXPECT_EQ(page().address(), "tavrin://localhost/index.html?handover=5000");
  // Other queries are no hand-over: the page boots as usual.
  page().load_at("?handover=12x", 5000, script(with(signed_in(), {})));
  EXPECT_EQ(page().call_names().front(), "refresh_session");
}

// The shell sends the window to "?webprocess=<why>" when the process that draws it keeps ending: the page says so
// at once and boots nothing; "Try again" boots afresh, not the same address again.
TEST_F(BootPageTest, AWebProcessThatKeptEndingShowsWhyAndTryAgainBootsAfresh) {
  struct Case {
    const char* query;
    const char* detail;
  };
  for (const Case& c : {Case{"?webprocess=crashed", "The process that draws this window kept crashing."},
                        Case{"?webprocess=memory", "The process that draws this window kept running out of memory."}}) {
    SCOPED_TRACE(c.query);
    // These answers would allow an immediate hand-over, yet the page must call nothing at all.
    page().load_at(c.query, 5000, script(with(signed_in(), {{"load_persisted", ok("{models_ready: true}")},
                                                            {"cabrane_ready", ok("true")}})));
    EXPECT_EQ(page().screen_text(), std::string("Tavrin didn't finish starting The step that didn't finish: showing the "
                                                "window ") +
                                        c.detail + " Try again If this keeps happening, quit and reopen Tavrin.");
    // A full minute passes, well past the 15 s safety net, and the report must stay on screen.
    page().advance(60000);
    EXPECT_EQ(page().call_names(), std::vector<std::string>{}) << "no boot, no hand-over";
    EXPECT_TRUE(contains(page().screen_text(), c.detail)) << "the safety net leaves it alone";
    page().click("b-retry");
    // Try again goes to the bare address, dropping the query, so the report is not shown again.
    EXPECT_EQ(page().navigations(), std::vector<std::string>{"tavrin://localhost/index.html"});
  }
  // Any other value is no such report: the page boots as usual.
  page().load_at("?webprocess=other", 5000, script(with(signed_in(), {})));
  EXPECT_EQ(page().call_names().front(), "refresh_session");
}

TEST_F(BootPageTest, NamesTheDeviceFromTheUserAgent) {
  struct Case {
    const char* agent;
    const char* device;
  };
  for (const Case& c : {Case{BootPage::kLinuxAgent, "this computer"}, Case{BootPage::kWindowsAgent, "this computer"},
                        Case{BootPage::kMacAgent, "this Mac"}}) {
    SCOPED_TRACE(c.agent);
    // The probe hangs, freezing the checking screen so its wording can be read. The Mac agent
    // gives "this Mac", and the others give "this computer".
    page().load(script(with(signed_in(), {{"probe_hardware", kHang}})), c.agent);
    EXPECT_EQ(page().screen_text(), std::string("Checking ") + c.device + "'s hardware and models…");
  }
}

TEST_F(BootPageTest, NoticeRecordsTheAnswer) {
  // The switch is on and kSettings leaves consent undecided, so the boot stops at the notice.
  // auto_join_mesh is answered so the grant can join.
  const Answers notice = with(signed_in(), {{"contribute_feature_enabled", ok("true")}, {"auto_join_mesh", ok("null")}});
  struct Case {
    const char* button;
    const char* command;
    const char* label;
    bool join;
  };
  for (const Case& c : {Case{"b-keep", "grant_consent", "Turn it on", true},
                        Case{"b-local", "decline_mesh", "No thanks, run in local mode", false}}) {
    SCOPED_TRACE(c.command);
    // The chosen command's first call hangs and its second resolves with null.
    page().load(script(with(notice, {{c.command, "[{hang: true}, {ok: null}]"}})));
    ASSERT_TRUE(contains(page().screen_text(), "One thing before you start"));
    page().click(c.button);
    // The clicked button shows Saving… and both choices are disabled while the answer is pending.
    EXPECT_EQ(page().eval("document.getElementById('" + std::string(c.button) + "').textContent"), "Saving…");
    EXPECT_TRUE(page().disabled("b-keep"));
    EXPECT_TRUE(page().disabled("b-local"));
    // The rejection text appears as the message, the button's label returns, and the choices are
    // enabled again.
    page().release(c.command, "'Contributing idle compute is not available in this version.'", false);
    EXPECT_EQ(page().eval("document.getElementById('m').textContent"),
              "Contributing idle compute is not available in this version.");
    EXPECT_EQ(page().eval("document.getElementById('" + std::string(c.button) + "').textContent"), c.label);
    EXPECT_FALSE(page().disabled("b-keep"));
    // The second attempt succeeds. Granting joins the network and declining does not, and both go
    // on to the model screen.
    page().click(c.button);
    EXPECT_EQ(count("auto_join_mesh"), c.join ? 1 : 0);
    EXPECT_TRUE(contains(page().screen_text(), "Add local AI models")) << page().screen_text();
  }
}

}  // namespace
}  // namespace tavrin::testing
