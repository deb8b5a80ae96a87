/*
 * Runs the boot page in a real WebKit view for tests. Assets come from the built-in asset map
 * through the "tavrin" scheme. An injected script swaps the page's clock and timers for a virtual
 * clock and its bridge for scripted answers. Each load installs that script with the test's
 * answers, loads index.html plus an optional query, waits for the load to finish, then settles.
 * Every later action goes through call_async, which runs a JavaScript function body in the page
 * and pumps the GTK main loop until it completes or 60 s pass. Navigations the page starts on its
 * own are recorded and blocked.
 */
#include "page/boot_page_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "manifest/asset_map.h"

namespace tavrin::testing {
namespace {

// Used both to register the scheme and as the scheme of kPageUrl, so the two must match.
constexpr const char* kLocalScheme = "tavrin";
// load_page appends the query as given, so a caller passes it with its leading "?".
constexpr const char* kPageUrl = "tavrin://localhost/index.html";

// Installed at document start, before the page's own script: the virtual clock and the fake bridge.
constexpr const char* kHarnessScript = R"JS((() => {
  if (window.top !== window) return;
  const H = window.__h = { calls: [], pending: [], answers: {}, counts: {} };

  // One message channel carries both timer callbacks and settle points, so they keep their order; unlike nested
  // timers, messages are never clamped or throttled.
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => { const job = queue.shift(); if (job) job(); };
  const post = (job) => { queue.push(job); channel.port2.postMessage(0); };
  const flush = () => new Promise((resolve) => post(resolve));

  let now = 0, seq = 0;
  const timers = new Map();
  Date.now = () => now;
  window.setTimeout = (fn, ms, ...a) => {
    const id = ++seq;
    timers.set(id, { fn: () => fn(...a), due: now + Math.max(0, Number(ms) || 0), every: 0 });
    return id;
  };
  window.setInterval = (fn, ms, ...a) => {
    const id = ++seq;
    const period = Math.max(1, Number(ms) || 0);
    timers.set(id, { fn: () => fn(...a), due: now + period, every: period });
    return id;
  };
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  H.settle = async () => { await flush(); await flush(); };
  H.advance = async (ms) => {
    const end = now + ms;
    await H.settle();
    for (;;) {
      let next = null, nextId = 0;
      for (const [id, t] of timers) if (t.due <= end && (!next || t.due < next.due)) { next = t; nextId = id; }
      if (!next) break;
      now = next.due;
      if (next.every) next.due += next.every; else timers.delete(nextId);
      post(next.fn);  // run as its own task, so a throw reaches the page's error handler as from a real timer
      await H.settle();
    }
    now = end;
  };
  H.now = () => now;
  H.setNow = (ms) => { now = ms; };

  const answerFor = (cmd, args) => {
    const n = H.counts[cmd] = (H.counts[cmd] || 0) + 1;
    let a = H.answers[cmd];
    if (typeof a === 'function') a = a(args, n - 1);
    if (Array.isArray(a)) a = a[Math.min(n - 1, a.length - 1)];
    return a;
  };
  const bridge = {
    invoke(cmd, args) {
      H.calls.push([cmd, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
      const a = answerFor(cmd, args);
      if (a === undefined || a === null) return Promise.reject('unscripted ' + cmd);
      if (a.hang) return new Promise((resolve, reject) => H.pending.push({ cmd, resolve, reject }));
      if (Object.prototype.hasOwnProperty.call(a, 'err')) return Promise.reject(a.err);
      return Promise.resolve(a.ok);
    },
    event: { listen: () => Promise.resolve(() => {}), unlisten: () => {} },
  };
  Object.defineProperty(window, '__TAVRIN__', { value: Object.freeze(bridge) });
  H.release = (cmd, value, ok) => {
    const i = H.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error('nothing pending for ' + cmd);
    const p = H.pending.splice(i, 1)[0];
    if (ok) p.resolve(value); else p.reject(value);
  };
  // The texts as written (not as styled: titles are shown upper-case), one space between separate nodes.
  H.screenText = () => {
    const parts = [];
    const walk = document.createTreeWalker(document.getElementById('screen'), NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) parts.push(walk.currentNode.data);
    return parts.join(' ').replace(/\s+/g, ' ').trim();
  };
})();)JS";

// An unknown path finishes with a not-found error rather than an empty body. A known asset is
// served with its MIME type, and with its Content-Security-Policy header when it has one, so the
// page runs under that policy in tests.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto asset = manifest::find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so all three local references
  // can be dropped once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs the main loop until `done` is set; a stuck page fails the test instead of hanging it. The page's own time
// is virtual, so this bound is real time only: generous, since a loaded machine can take long to start WebKit's
// web process.
void pump_until(const bool& done) {
  bool expired = false;
  // The guard source is what wakes the blocking iteration below when the page never answers.
  guint guard = g_timeout_add_seconds(
      60, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  // The guard is removed only when it has not fired; once fired it has already removed itself by
  // returning G_SOURCE_REMOVE.
  if (!expired) g_source_remove(guard);
  if (expired) ADD_FAILURE() << "the page did not answer within 60 s";
}

}  // namespace

// Holds the GTK and WebKit objects. The signal handlers get a pointer to this, not to BootPage.
struct BootPage::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  bool allow_next_navigation = false;  // the test's own load of the page
  // Points at BootPage's navigations_, so the policy handler, which only sees Impl, can record
  // into it.
  std::vector<std::string>* navigations = nullptr;
};

BootPage::BootPage() : impl_(new Impl) {
  // Done once per process: every BootPage uses the default web context, where the scheme is
  // registered.
  static bool initialised = [] {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kLocalScheme, serve_asset, nullptr, nullptr);
    // Makes WebKit treat the scheme like https for secure-context checks.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kLocalScheme);
    return true;
  }();
  (void)initialised;
  impl_->navigations = &navigations_;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), 900, 760);
  impl_->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // The flag pump_until waits on in load_page.
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->loaded = true;
                   }),
                   impl_);
  // Records where the page sends the window (a reload included) and keeps it where it is; only the test's own
  // loads go through.
  g_signal_connect(impl_->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     // Only navigation actions are handled here; every other decision falls
                     // through to WebKit's default by returning FALSE.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     auto* self = static_cast<Impl*>(data);
                     // The flag lets exactly one navigation through, the one load_page starts. It
                     // is cleared at once, so a later reload by the page is recorded and ignored.
                     if (self->allow_next_navigation) {
                       self->allow_next_navigation = false;
                       return FALSE;
                     }
                     self->navigations->push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   impl_);
  gtk_widget_show_all(impl_->window);
}

BootPage::~BootPage() {
  // Events still queued for the view are run before Impl is freed, since the signal handlers hold
  // a pointer to it.
  gtk_widget_destroy(impl_->window);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  delete impl_;
}

void BootPage::load(const std::string& answers_js, const std::string& user_agent) {
  // No query and a clock starting at 0.
  load_page(answers_js, user_agent, "", 0);
}

void BootPage::load_at(const std::string& query, long long clock_ms, const std::string& answers_js) {
  load_page(answers_js, kLinuxAgent, query, clock_ms);
}

// Empty while the view has no URI yet.
std::string BootPage::address() {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

void BootPage::load_page(const std::string& answers_js, const std::string& user_agent, const std::string& query,
                         long long clock_ms) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(impl_->view);
  // Clears the previous load's scripts, so a second load does not stack a second harness and stale
  // answers.
  webkit_user_content_manager_remove_all_scripts(content);
  // The harness goes first so window.__h exists. answers_js is spliced in parentheses as an
  // expression, which lets an object literal such as {x: {ok: 1}} be passed.
  for (const std::string& source :
       {std::string(kHarnessScript),
        "window.__h.answers = (" + answers_js + "); window.__h.setNow(" + std::to_string(clock_ms) + ");"}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_settings_set_user_agent(webkit_web_view_get_settings(impl_->view), user_agent.c_str());
  // loaded is reset before loading, so pump_until cannot return on the previous load's flag.
  impl_->loaded = false;
  impl_->allow_next_navigation = true;
  webkit_web_view_load_uri(impl_->view, (kPageUrl + query).c_str());
  pump_until(impl_->loaded);
  // Cleared after the load, so only navigations the page starts from here on are seen. The settle
  // lets start-up promise work finish.
  navigations_.clear();
  settle();
}

// The body must return a string of JSON, which is parsed here; that is why eval stringifies and
// the other callers return 'null'. A timeout or a script error gives a null value.
nlohmann::json BootPage::call_async(const std::string& body) {
  struct Call {
    bool done = false;
    std::string json;
    std::string error;
  };
  // Shared with the completion, which may come after this function gave up waiting.
  auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(data));
        Call* c = owner->get();
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (value == nullptr) {
          c->error = err ? err->message : "unknown error";
          if (err) g_error_free(err);
        } else {
          char* text = jsc_value_to_string(value);
          // A value with no string form reads as JSON null.
          c->json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        c->done = true;
      },
      new std::shared_ptr<Call>(call));
  pump_until(call->done);
  if (!call->done) return nullptr;
  if (!call->error.empty()) {
    ADD_FAILURE() << "page script failed: " << call->error << "\n  in: " << body;
    return nullptr;
  }
  // Text that is not JSON comes back as a discarded value instead of throwing.
  return nlohmann::json::parse(call->json, nullptr, false);
}

// Two flushes through the page's message channel.
void BootPage::settle() { call_async("await window.__h.settle(); return 'null';"); }

// Fires due timers one at a time in due order up to now + ms, settling after each, then sets the
// clock to the end. For example, advance(250) with a 100 ms interval fires at 100 and 200 and
// leaves the clock at 250.
void BootPage::advance(int ms) { call_async("await window.__h.advance(" + std::to_string(ms) + "); return 'null';"); }

nlohmann::json BootPage::eval(const std::string& expression) {
  // An undefined value becomes null, since JSON.stringify(undefined) yields no text.
  return call_async("const v = (" + expression + "); return JSON.stringify(v === undefined ? null : v);");
}

void BootPage::run(const std::string& statements) {
  // The newline and semicolon end the statements first, so a trailing line comment or a missing
  // semicolon cannot swallow the return.
  call_async(statements + "\n;return 'null';");
  settle();
}

nlohmann::json BootPage::calls() { return eval("window.__h.calls"); }

std::vector<std::string> BootPage::call_names() {
  std::vector<std::string> names;
  // Command names in the order the page invoked them, taken from the first element of each
  // recorded [command, args] pair.
  for (const auto& c : calls()) names.push_back(c[0].get<std::string>());
  return names;
}

std::string BootPage::screen_text() { return eval("window.__h.screenText()").get<std::string>(); }

bool BootPage::has(const std::string& id) {
  // The id is written as a JSON string, so quotes or backslashes in it stay a valid JavaScript
  // literal.
  return eval("document.getElementById(" + nlohmann::json(id).dump() + ") !== null").get<bool>();
}

bool BootPage::disabled(const std::string& id) {
  // A missing element yields the string 'missing', which fails the expectation below and counts as
  // not disabled.
  auto v = eval("(() => { const e = document.getElementById(" + nlohmann::json(id).dump() +
                "); return e ? e.disabled : 'missing'; })()");
  EXPECT_TRUE(v.is_boolean()) << "no element " << id;
  return v.is_boolean() && v.get<bool>();
}

void BootPage::click(const std::string& id) {
  // ASSERT_TRUE returns from this function on failure, so no click is attempted on a missing
  // element.
  ASSERT_TRUE(has(id)) << "no element " << id << " on: " << screen_text();
  run("document.getElementById(" + nlohmann::json(id).dump() + ").click();");
}

void BootPage::release(const std::string& command, const std::string& value_js, bool ok) {
  // value_js is spliced in as JavaScript source. The first pending call of that command is
  // resolved or rejected; with none pending, the page throws and call_async reports a script
  // failure.
  run("window.__h.release(" + nlohmann::json(command).dump() + ", " + value_js + ", " + (ok ? "true" : "false") +
      ");");
}

}  // namespace tavrin::testing
