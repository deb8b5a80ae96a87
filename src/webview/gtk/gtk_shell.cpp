// The WebKitGTK backend of the shell layer: one window per configuration, one web view in it, the local app
// origin served from memory, and the page bridge with its access check.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json_write.h"
#include "common/log.h"
#include "common/uuid.h"
#include "webview/bridge_message.h"
#include "webview/bridge_script.h"
#include "webview/download_refusal.h"
#include "webview/gtk/display_loss.h"
#include "webview/gtk/main_thread.h"
#include "webview/shell_config.h"
#include "webview/web_process_restarts.h"

namespace tavrin::webview {
namespace {

class GtkShellApp;

// The longest wait between hand-overs that fail in a row.
constexpr std::chrono::milliseconds kLongestPace{20000};

class GtkWebview final : public Webview {
 public:
  GtkWebview(WebKitWebView* view, std::string label) : view_(view), label_(std::move(label)) {}
  std::string window_label() const override { return label_; }
  std::string current_url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void eval_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void set_zoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  double zoom() const override { return webkit_web_view_get_zoom_level(view_); }
  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  WebKitWebView* view() const { return view_; }

 private:
  WebKitWebView* view_;
  std::string label_;
};

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(GtkWindow* window, std::string label) : window_(window), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::optional<MonitorInfo> current_monitor() const override {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{{static_cast<uint32_t>(geometry.width * scale), static_cast<uint32_t>(geometry.height * scale)},
                       static_cast<double>(scale)};
  }
  PhysicalSize inner_size() const override {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
  }
  void set_size(double width, double height) override {
    gtk_window_resize(window_, static_cast<int>(width), static_cast<int>(height));
  }
  void center() override { gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ALWAYS); }

 private:
  GtkWindow* window_;
  std::string label_;
};

// A reply that may be answered from any thread; it is delivered to the page, and released, on the main thread.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void deliver(PendingReply& pending, const Result<std::string>& result) {
  std::string envelope;
  if (result) {
    envelope = "{\"ok\":" + *result + "}";
  } else {
    envelope = "{\"err\":";
    append_json_string(envelope, result.error());
    envelope += "}";
  }
  JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

class GtkShellApp final : public App {
 public:
  explicit GtkShellApp(ShellConfig config) : config_(std::move(config)) {}

  Result<int> run();

  Window* window(std::string_view label) override { return window_ && window_->label() == label ? window_.get() : nullptr; }
  std::vector<Webview*> webviews() override {
    if (!webview_) return {};
    return {webview_.get()};
  }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    const std::string script = emit_script(event, write_json(payload));
    for (Webview* view : webviews())
      if (config_.bridge_allowed(view->current_url())) view->eval_script(script);
  }
  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data);
  static gboolean on_load_overdue(gpointer data);
  static gboolean on_pace_over(gpointer data);
  static void on_painted_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                       gpointer data);
  static void on_document_failed(WebKitWebResource* resource, GError*, gpointer data);
  static void on_document_finished(WebKitWebResource* resource, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_watch(gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  bool decide_response(WebKitResponsePolicyDecision* decision);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_download_destination(WebKitDownload* download, gchar* suggested_name, gpointer data);
  // Who asked for a download, as its line says it: the page the view shows at `url`.
  std::string asker(std::string_view url) const;
  static gboolean on_exit_signal(gpointer data);
  static void on_window_destroyed(GtkWidget*, gpointer data);
  static void on_session_bus(GObject*, GAsyncResult* result, gpointer data);
  static void on_session_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data);
  static void on_rules_saved(GObject* store, GAsyncResult* result, gpointer data);

  void load_first_page();
  // Ends the event loop, after which the exit handler runs; the log says why, once.
  void quit(std::string_view why);
  // The connection to the display is gone: the loop cannot go on, so the exit handler runs here and now.
  void display_lost(const std::string& display);
  // Runs the exit handler, once, with the status the process ends with.
  void end(int status);

  bool guarded(std::string_view url) const { return config_.guarded && config_.hand_over && config_.guarded(url); }
  // Where a guarded load that does not work sends the window.
  std::string hand_over_target();
  // Leaves whatever the window shows or loads for `target`, on a later turn of the loop (WebKit's signal
  // handlers must not start a new load inside themselves).
  void leave_for(std::string target);
  // Ends the bound on the guarded load under way (its page is shown, or the window leaves it).
  void stop_load_timer();
  // The guarded load under way has shown its page: its whole document, drawn once, or its load finished.
  void page_shown();
  // The guarded load under way ends without its page: says why (once while the reason stays the same), sends the
  // window back to the hand-over and sets when the next hand-over may start.
  void hand_over_failed(const std::string& line, std::string target);
  // The shown page's own navigation was answered with no page: the load is dropped and the page stays as it was.
  void page_stays();
  // Whether the view can draw at all: a hidden or minimized window runs no animation frame.
  bool view_can_draw() const;
  void stop_pace();
  // Lets go of the main resource followed for the bound.
  void forget_document();
  void stop_watch();

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  ShellConfig config_;
  // Known to the bridge script of the top frame only; see read_bridge_message.
  const std::string bridge_token_ = new_uuid_v4();
  GtkWidget* gtk_window_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  std::unique_ptr<GtkAppWindow> window_;
  std::unique_ptr<GtkWebview> webview_;
  // The hand-over the window returns to when the guarded load in progress fails; empty: one begun then.
  std::string return_url_;
  // Where the navigation let through last goes: when its load starts, the view may still name the page it leaves.
  std::string starting_url_;
  bool load_failed_ = false;  // the load in progress failed or was stopped
  // A guarded load from its start until its page is shown: a hand-over, or a navigation of a shown page of its
  // own. Its bound: until then, something of the page must keep arriving on the window's own connections. Once
  // the page is shown, what it still waits for (a picture, a font) may take as long as it likes.
  bool handing_over_ = false;
  // The document the view holds is a guarded page that has been shown. Its own navigations are no hand-overs:
  // one answered with no page (a 204, a download) leaves it as it is, as a browser would.
  bool shown_ = false;
  bool own_navigation_ = false;  // the guarded load under way was started by a shown page
  bool page_stays_ = false;      // the window's policy dropped that load's answer: its failure is no failure
  // The address the document of the load under way was committed at. Its first-frame note names this, whatever
  // the page has made of its address since (a router's replaceState, pushState or hash at start).
  std::string committed_url_;
  guint load_timer_ = 0;
  std::string bounded_url_;  // the guarded load the timer bounds
  std::chrono::steady_clock::time_point bounded_since_;
  WebKitWebResource* document_ = nullptr;  // its main resource, once WebKit has one (a reference held)
  bool document_failed_ = false;
  bool document_whole_ = false;
  bool painted_ = false;  // the page drew its first frame
  // Why the load under way is about to fail, when the window's own policy stopped it (a redirect away, an answer
  // that is no page): WebKit then reports only that the policy interrupted it.
  std::string refused_;
  // Hand-overs that failed in a row: the next starts no sooner than `next_hand_over_`, and a failure logs its line
  // only when it differs from the last one's.
  int failed_in_a_row_ = 0;
  std::chrono::steady_clock::time_point next_hand_over_{};
  std::string last_failure_;
  guint pace_timer_ = 0;
  std::string held_url_;  // the hand-over the pace holds back
  guint watch_timer_ = 0;
  WebProcessRestarts restarts_;
  bool quitting_ = false;
  bool ended_ = false;  // the exit handler has run, or runs now
  struct SignalWatch {
    GtkShellApp* app = nullptr;
    const char* name = "";
    guint source = 0;
  };
  // Sized once, before the first source takes the address of its element.
  std::vector<SignalWatch> signal_watches_;
  GCancellable* session_bus_wait_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // a reference held
};

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<LocalAsset> asset;
  if (uri && self->config_.local_request_path && self->config_.find_asset) {
    if (auto path = self->config_.local_request_path(uri)) asset = self->config_.find_asset(*path);
  }
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_message(value, reply);
  return TRUE;
}

void GtkShellApp::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // An async command's task thread may drop its copy of the answer after the delivery: the release of WebKit's
  // reply and context must still happen on the main thread.
  auto pending = shared_on_main(std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
  auto answer = [pending](Result<std::string> result) {
    // Replies may come from task threads; the page is only touched on the main thread.
    post_to_main([pending, result = std::move(result)] { deliver(*pending, result); });
  };

  Result<BridgeMessage> message = error("invalid bridge message");
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = read_bridge_message(text ? text : "", bridge_token_);
    g_free(text);
  }
  if (!message) {
    answer(std::unexpected(message.error()));
    return;
  }
  const std::string command = std::move(message->command);
  nlohmann::json args = std::move(message->args);
  // The origin comes from the web view itself, never from the message.
  const std::string page_url = webview_->current_url();
  // An unknown name is "not found" whoever asks; a known one must be granted to the page's origin.
  if (!config_.is_command(command)) {
    answer(error("Command " + command + " not found"));
    return;
  }
  if (!config_.bridge_allowed(page_url)) {
    answer(error("Command " + command + " not allowed by ACL"));
    return;
  }
  if (auto allowed = config_.check_access(window_->label(), page_url, command); !allowed) {
    answer(error(allowed.error()));
    return;
  }
  if (!config_.invoke(command, std::move(args), *this, *webview_, answer)) answer(error("Command " + command + " not found"));
}

void GtkShellApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const std::string url = self->webview_->current_url();
  if (event == WEBKIT_LOAD_STARTED) {
    self->stop_load_timer();
    self->stop_pace();  // the page that asked for a held hand-over is being left
    self->forget_document();
    self->load_failed_ = false;
    self->handing_over_ = false;
    self->own_navigation_ = false;
    self->page_stays_ = false;
    self->document_whole_ = false;
    self->painted_ = false;
    self->committed_url_.clear();
    self->refused_.clear();
    const std::string loading = self->starting_url_.empty() ? url : std::exchange(self->starting_url_, {});
    // A server that accepts and never answers, answers part of the page and then nothing, or a page that never
    // draws would leave the window waiting without end: the boot page hands over once and leaves the return to
    // the shell.
    if (self->guarded(loading)) {
      self->handing_over_ = true;
      self->own_navigation_ = self->shown_;
      self->bounded_url_ = loading;
      self->bounded_since_ = std::chrono::steady_clock::now();
      self->load_timer_ = g_timeout_add(static_cast<guint>(self->config_.load_limit.count()), on_load_overdue, self);
    }
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->shown_ = false;  // a new document
    self->committed_url_ = url;
    if (self->guarded(url)) {
      if (!self->watch_timer_)
        self->watch_timer_ = g_timeout_add(static_cast<guint>(self->config_.watch_interval.count()), on_watch, self);
    } else {
      self->stop_load_timer();
      self->stop_watch();
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (self->handing_over_ && !self->load_failed_ && self->guarded(url)) self->page_shown();
    self->stop_load_timer();
    self->handing_over_ = false;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!self->config_.on_page_load) return;
  PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, url};
  self->config_.on_page_load(*self->webview_, load);
}

gboolean GtkShellApp::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                     gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  self->load_failed_ = true;
  if (self->page_stays_) {
    self->page_stays();
    return TRUE;
  }
  // A load replaced by another, or stopped by us, is no failure of the server.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  const std::string failing = failing_uri ? failing_uri : "";
  if (!self->handing_over_) {
    if (!self->guarded(failing)) return FALSE;
    self->leave_for(self->hand_over_target());
    return TRUE;
  }
  // Whatever address WebKit names (a redirect's target, when the policy stopped the redirect), the hand-over did
  // not arrive. Instead of WebKit's error page, which would leave the window with nothing to do, it starts again.
  std::string why = self->refused_;
  if (why.empty()) {
    const char* message = error && error->message ? error->message : "unknown error";
    why = failing == self->bounded_url_ ? fmt::format("could not be loaded ({})", message)
                                        : fmt::format("could not be loaded from {} ({})", failing, message);
  }
  self->hand_over_failed(fmt::format("the page at {} {}; going back to the hand-over", self->bounded_url_, why),
                         self->hand_over_target());
  return TRUE;
}

void GtkShellApp::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                           gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // WebKit names the main resource of a load as its load starts, after the view's own start.
  if (!self->load_timer_ || self->document_ || resource != webkit_web_view_get_main_resource(view)) return;
  self->document_ = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
  self->document_failed_ = false;
  g_signal_connect(resource, "failed", G_CALLBACK(on_document_failed), self);
  g_signal_connect(resource, "finished", G_CALLBACK(on_document_finished), self);
}

void GtkShellApp::on_document_failed(WebKitWebResource* resource, GError*, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (resource == self->document_) self->document_failed_ = true;  // load-failed decides what follows
}

void GtkShellApp::on_document_finished(WebKitWebResource* resource, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // "finished" follows "failed" too; only a document that arrived whole counts.
  if (resource != self->document_ || self->document_failed_ || !self->handing_over_) return;
  self->document_whole_ = true;
  if (self->painted_) self->page_shown();
}

void GtkShellApp::on_painted_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!self->handing_over_ || !value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const auto url = read_painted_message(text ? text : "", self->bridge_token_);
  g_free(text);
  // Only the document of the load under way, named by the address it was committed at: a note of the page the
  // view left may still be on its way, and the page itself may have changed its address since.
  if (!url || *url != self->committed_url_ || !self->guarded(*url)) return;
  self->painted_ = true;
  if (self->document_whole_) self->page_shown();
}

gboolean GtkShellApp::on_load_overdue(gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  self->load_timer_ = 0;
  using namespace std::chrono;
  // WebKit shows nothing of a document before 512 bytes of it (or all) are in, so a slow but steady one is seen
  // arriving only at the window's connections to its server; so is a style sheet the page waits for there.
  auto quiet = duration_cast<milliseconds>(steady_clock::now() - self->bounded_since_);
  if (self->config_.server_quiet_for) {
    if (auto server = self->config_.server_quiet_for(self->bounded_url_)) quiet = std::min(quiet, *server);
  }
  const milliseconds limit = self->config_.load_limit;
  // A page that is all there cannot draw in a window that is hidden or minimized: it is not held against it.
  if (self->document_whole_ && !self->view_can_draw()) quiet = milliseconds(0);
  if (quiet < limit) {
    self->load_timer_ = g_timeout_add(static_cast<guint>((limit - quiet).count()) + 1, on_load_overdue, self);
    return G_SOURCE_REMOVE;
  }
  const std::string line =
      self->document_whole_
          ? fmt::format("the page at {} arrived but was not shown within {} s; going back to the hand-over",
                        self->bounded_url_, duration_cast<seconds>(limit).count())
          : fmt::format("nothing of the page at {} arrived for {} s before it was whole; going back to the hand-over",
                        self->bounded_url_, duration_cast<seconds>(limit).count());
  self->handing_over_ = false;  // the stop below is ours, not another failure
  self->load_failed_ = true;
  const std::string target = self->hand_over_target();  // before the stop, while the view still names the load
  webkit_web_view_stop_loading(self->webview_->view());
  self->hand_over_failed(line, target);
  return G_SOURCE_REMOVE;
}

gboolean GtkShellApp::on_pace_over(gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  self->pace_timer_ = 0;
  // Asked for anew: the policy decides again whether the engine still holds its port.
  const std::string url = std::exchange(self->held_url_, {});
  if (!url.empty()) webkit_web_view_load_uri(self->webview_->view(), url.c_str());
  return G_SOURCE_REMOVE;
}

void GtkShellApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  WebProcessEnd why = WebProcessEnd::Crashed;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      why = WebProcessEnd::ExceededMemoryLimit;
      break;
    default:
      return;  // ended on request
  }
  // Without a process the view keeps its last frame and nothing on it works, so it is started again through the
  // first page, which finds its way back to where the user was, as after a start.
  switch (self->restarts_.ended(std::chrono::steady_clock::now())) {
    case WebProcessRestarts::Action::Reload:
      log_fmt("web process of window {} {}; loading the first page again", self->window_->label(),
              web_process_end_text(why));
      self->leave_for(self->config_.window.url);
      return;
    case WebProcessRestarts::Action::GiveUp:
      log_fmt("web process of window {} {}, {} times within {} s; showing why instead of loading again",
              self->window_->label(), web_process_end_text(why), self->restarts_.limit(),
              std::chrono::duration_cast<std::chrono::seconds>(self->restarts_.period()).count());
      break;
    case WebProcessRestarts::Action::ShowWhyAgain:
      log_fmt("web process of window {} {} again; showing why instead of loading again", self->window_->label(),
              web_process_end_text(why));
      break;
  }
  self->leave_for(web_process_problem_url(self->config_.window.url, why));
}

gboolean GtkShellApp::on_watch(gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const std::string url = self->webview_->current_url();
  if (!self->guarded(url)) {
    self->watch_timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  // The program behind the page stopped, or the port is no longer its: the page must not stay, nor reload
  // from whoever listens there now.
  if (self->config_.navigation(url) == Navigation::Allow) return G_SOURCE_CONTINUE;
  self->watch_timer_ = 0;
  self->leave_for(self->hand_over_target());
  return G_SOURCE_REMOVE;
}

std::string GtkShellApp::hand_over_target() {
  return return_url_.empty() ? config_.hand_over(webview_->current_url()) : return_url_;
}

void GtkShellApp::leave_for(std::string target) {
  stop_load_timer();
  stop_pace();
  stop_watch();
  shown_ = false;
  return_url_.clear();
  post_to_main([this, target = std::move(target)] { webkit_web_view_load_uri(webview_->view(), target.c_str()); });
}

void GtkShellApp::stop_load_timer() {
  if (load_timer_) g_source_remove(load_timer_);
  load_timer_ = 0;
}

void GtkShellApp::page_shown() {
  handing_over_ = false;
  own_navigation_ = false;
  shown_ = true;
  stop_load_timer();
  // A failure from now on starts a hand-over of its own, at once. Until now a return kept the hand-over's start,
  // so its minute message still comes in time.
  return_url_.clear();
  failed_in_a_row_ = 0;
  next_hand_over_ = {};
  last_failure_.clear();
}

void GtkShellApp::hand_over_failed(const std::string& line, std::string target) {
  handing_over_ = false;
  if (line != last_failure_) log_line(line);
  last_failure_ = line;
  // 1 s after the first failure, then twice as long each time up to 20 s: an engine that keeps
  // answering with no page is not asked many times a second, and one that recovers is asked again soon.
  using namespace std::chrono;
  const milliseconds pace = std::min<milliseconds>(seconds(1) * (1 << std::min(failed_in_a_row_, 5)), kLongestPace);
  ++failed_in_a_row_;
  next_hand_over_ = steady_clock::now() + pace;
  leave_for(std::move(target));
}

void GtkShellApp::page_stays() {
  handing_over_ = false;
  own_navigation_ = false;
  page_stays_ = false;
  stop_load_timer();
  forget_document();
  // The page still holds its own shown document: a failure from now on starts a hand-over of its own, as before.
  return_url_.clear();
}

bool GtkShellApp::view_can_draw() const {
  GtkWidget* view = GTK_WIDGET(webview_->view());
  if (!gtk_widget_is_drawable(view)) return false;
  GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(view));
  return top && !(gdk_window_get_state(top) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
}

void GtkShellApp::stop_pace() {
  if (pace_timer_) g_source_remove(pace_timer_);
  pace_timer_ = 0;
  held_url_.clear();
}

void GtkShellApp::forget_document() {
  if (!document_) return;
  g_signal_handlers_disconnect_by_data(document_, this);
  g_object_unref(document_);
  document_ = nullptr;
}

void GtkShellApp::stop_watch() {
  if (watch_timer_) g_source_remove(watch_timer_);
  watch_timer_ = 0;
}

gboolean GtkShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = webkit_uri_request_get_uri(request);
  const Navigation where = self->config_.navigation(url);
  const bool main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  if (main_frame && self->handing_over_ && webkit_navigation_action_is_redirect(action) &&
      (where != Navigation::Allow || !self->guarded(url))) {
    // The engine sends its page elsewhere: the window goes nowhere but the engine's own page, and WebKit reports
    // the stop as the policy's, naming the redirect's target.
    self->refused_ = fmt::format("redirected to {}, where the window does not go", url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (main_frame && where == Navigation::Allow && self->guarded(url) && !webkit_navigation_action_is_redirect(action) &&
      !self->guarded(self->webview_->current_url()) && std::chrono::steady_clock::now() < self->next_hand_over_) {
    // The hand-over failed just now: it starts again once its pace allows, as the page asked.
    webkit_policy_decision_ignore(decision);
    self->held_url_ = url;
    if (!self->pace_timer_) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(self->next_hand_over_ -
                                                                      std::chrono::steady_clock::now());
      self->pace_timer_ = g_timeout_add(static_cast<guint>(wait.count()) + 1, on_pace_over, self);
    }
    return TRUE;
  }
  if (main_frame && where == Navigation::Allow) {
    // After giving up on the web process the shell itself loads only the problem screen; any other page is the
    // user's "Try again", and the ends are counted afresh.
    if (!is_web_process_problem_url(url)) self->restarts_.asked_again();
    if (!webkit_navigation_action_is_redirect(action)) self->starting_url_ = url;
    // Remember the hand-over this load leaves (a redirect within it keeps the first one).
    const std::string from = self->webview_->current_url();
    if (self->guarded(url) && (!self->guarded(from) || self->return_url_.empty()))
      self->return_url_ = self->config_.hand_over(from);
    return FALSE;  // default handling: go there
  }
  // The window stays where it is; plain web links the user followed open in the system browser.
  webkit_policy_decision_ignore(decision);
  if (where == Navigation::HandOver && self->config_.hand_over && main_frame) {
    const std::string from = self->webview_->current_url();
    // From the engine's page, the watch's return; from anywhere else, a hand-over that could not start.
    if (self->guarded(from) && !self->handing_over_)
      self->leave_for(self->config_.hand_over(from));
    else
      self->hand_over_failed(fmt::format("the window was not let go to {}: its port is not proven the engine's now; "
                                         "going back to the hand-over",
                                         url),
                             self->hand_over_target());
  }
  if (where == Navigation::OpenInBrowser && self->config_.open_external && webkit_navigation_action_is_user_gesture(action))
    self->config_.open_external(url);
  return TRUE;
}

bool GtkShellApp::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!handing_over_ || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const guint status = webkit_uri_response_get_status_code(response);
  const char* mime = webkit_uri_response_get_mime_type(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  const bool no_page = status == 204 || status == 205;
  const bool download = !no_page && (!webkit_response_policy_decision_is_mime_type_supported(decision) ||
                                     (disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0));
  if (!no_page && !download) return FALSE;
  if (own_navigation_) {
    // The shown page asked for something that is no page: it stays, as in a browser. Nothing asks the window to
    // save files (the engine's page saves its reports through the bridge), so a download is only named.
    if (download) {
      const char* uri = webkit_uri_response_get_uri(response);
      log_line(download_not_saved_line("the engine's page", uri ? uri : "", mime ? mime : ""));
    }
    page_stays_ = true;
  } else if (no_page) {
    // WebKit would keep the window where it is, or save a file, and the hand-over would end there.
    refused_ = fmt::format("answered with no page (HTTP {})", status);
  } else {
    refused_ = fmt::format("answered with a download ({})", mime && *mime ? mime : "no type");
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), data);
}

gboolean GtkShellApp::on_download_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // Asked once the answer is in and before WebKit opens any file for it: handled here, no file is ever chosen,
  // and the cancel ends the transfer.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* address = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!address || !*address) address = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  log_line(download_not_saved_line(self->asker(page ? page : ""), address ? address : "", mime ? mime : ""));
  webkit_download_cancel(download);
  return TRUE;
}

std::string GtkShellApp::asker(std::string_view url) const {
  if (guarded(url)) return "the engine's page";
  if (url.empty()) return "the window";
  return fmt::format("the page at {}", url);
}

void GtkShellApp::on_rules_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  GError* err = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &err);
  g_object_unref(store);
  if (filter) {
    webkit_user_content_manager_add_filter(self->content_, filter);
    webkit_user_content_filter_unref(filter);
    self->load_first_page();
    return;
  }
  // The window is still needed: it loads, and the log says what guard is missing.
  log_fmt("content rules not installed, the local pages can be framed: {}", err ? err->message : "unknown error");
  if (err) g_error_free(err);
  self->load_first_page();
}

void GtkShellApp::load_first_page() {
  webkit_web_view_load_uri(webview_->view(), config_.window.url.c_str());
}

void GtkShellApp::quit(std::string_view why) {
  if (std::exchange(quitting_, true)) return;
  log_fmt("{}; exiting", why);
  gtk_main_quit();
}

void GtkShellApp::display_lost(const std::string& display) {
  if (!std::exchange(quitting_, true)) log_fmt("connection to display {} lost; exiting", display);
  // GDK would have ended the process with 1.
  end(1);
}

void GtkShellApp::end(int status) {
  if (std::exchange(ended_, true)) return;
  if (config_.on_exit) config_.on_exit(status);
}

gboolean GtkShellApp::on_exit_signal(gpointer data) {
  const auto* watch = static_cast<const SignalWatch*>(data);
  watch->app->quit(fmt::format("exit signal {}", watch->name));
  return G_SOURCE_CONTINUE;
}

void GtkShellApp::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  self->quit("window " + self->config_.window.label + " closed");
}

// The session bus connection is shared by everything in this process that uses it (the keyring, accessibility).
// When the bus goes away GLib would end the process with a SIGTERM of its own, which reads as a request to exit:
// the shell ends then too, but says why.
void GtkShellApp::on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus (or the loop has ended): nothing to watch
  auto* self = static_cast<GtkShellApp*>(data);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(on_session_bus_closed), self);
  self->session_bus_ = bus;
  if (g_dbus_connection_is_closed(bus)) on_session_bus_closed(bus, TRUE, nullptr, self);
}

void GtkShellApp::on_session_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // Emitted in the context the connection was made in, which need not be the main thread's.
  std::string why = std::string("session bus connection closed (") + (error ? error->message : "closed") + ")";
  post_to_main([self, why = std::move(why)] { self->quit(why); });
}

Result<int> GtkShellApp::run() {
  if (!gtk_init_check(nullptr, nullptr)) return error("cannot open display");
  (void)watch_display_loss([this](const std::string& display) { display_lost(display); });

  WebKitWebContext* context = webkit_web_context_get_default();
  // Nothing asks the window to save a file: the engine's page saves its reports through the bridge, in a dialog
  // of the user's. Every download that any frame starts, by whatever means (an attachment, a download link, a
  // blob: or data: address, a type WebKit cannot show), passes here, so none is written anywhere.
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
  webkit_web_context_register_uri_scheme(context, config_.local_scheme.c_str(), on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        config_.local_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  content_ = content;
  // WebKit's allow-list patterns ignore ports, so the list names the hosts and the script itself checks the
  // page's origin; the native side checks it again on every call.
  const std::string local_pattern = config_.local_scheme + "://localhost/*";
  const gchar* allow_list[] = {local_pattern.c_str(), "http://127.0.0.1/*", nullptr};
  const std::string script = bridge_script(bridge_token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeHandler).c_str(),
                                                                          nullptr);
  g_signal_connect(content, ("script-message-received::" + std::string(kPaintedHandler)).c_str(),
                   G_CALLBACK(on_painted_message), this);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kPaintedHandler).c_str());

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  if (const auto& colour = config_.window.background) {
    const GdkRGBA rgba{colour->r / 255.0, colour->g / 255.0, colour->b / 255.0, colour->a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), this);

  const WindowConfig& wc = config_.window;
  gtk_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(gtk_window_);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_resizable(window, wc.resizable);
  if (wc.min_width || wc.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(wc.min_width.value_or(0));
    hints.min_height = static_cast<int>(wc.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (wc.icon && wc.icon->width > 0 && wc.icon->height > 0 &&
      wc.icon->rgba.size() == static_cast<std::size_t>(wc.icon->width) * wc.icon->height * 4) {
    GBytes* pixels = g_bytes_new(wc.icon->rgba.data(), wc.icon->rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, wc.icon->width,
                                                wc.icon->height, wc.icon->width * 4);
    g_bytes_unref(pixels);  // the pixbuf holds its own reference
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);

  window_ = std::make_unique<GtkAppWindow>(window, wc.label);
  webview_ = std::make_unique<GtkWebview>(WEBKIT_WEB_VIEW(view), wc.label);
  gtk_widget_show_all(gtk_window_);

  // Only the signals the configuration names: one the process was started with ignored stays ignored.
  signal_watches_.resize(config_.exit_signals.size());
  for (std::size_t i = 0; i < signal_watches_.size(); ++i) {
    const platform::ExitSignal& signal = config_.exit_signals[i];
    signal_watches_[i] = {this, signal.name, g_unix_signal_add(signal.number, on_exit_signal, &signal_watches_[i])};
  }
  session_bus_wait_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, session_bus_wait_, on_session_bus, this);
  // One that arrived during start-up ends the loop as soon as it runs.
  if (config_.exit_requested) {
    if (std::string name = config_.exit_requested(); !name.empty())
      post_to_main([this, name] { quit("exit signal " + name + " during start-up"); });
  }
  if (config_.setup) post_to_main([this] { config_.setup(*this); });
  if (config_.content_rules.empty()) {
    load_first_page();
  } else {
    // Rules are compiled off the main thread into a store folder; the first page loads once they are in place.
    gchar* folder = g_build_filename(g_get_user_cache_dir(), config_.local_scheme.c_str(), "content-rules", nullptr);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
    g_free(folder);
    GBytes* rules = g_bytes_new(config_.content_rules.data(), config_.content_rules.size());
    webkit_user_content_filter_store_save(store, "local-pages", rules, nullptr, on_rules_saved, this);
    g_bytes_unref(rules);
  }

  gtk_main();

  stop_load_timer();
  stop_pace();
  forget_document();
  stop_watch();
  g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
  g_cancellable_cancel(session_bus_wait_);
  g_clear_object(&session_bus_wait_);
  if (session_bus_) {
    g_signal_handlers_disconnect_by_data(session_bus_, this);
    g_clear_object(&session_bus_);
  }
  // The signal sources stay until the stack is stopped: removing the last one gives a signal its default action
  // back, and a second SIGTERM or SIGHUP (a session that ends sends both) would end the process in the middle
  // of the stop.
  end(0);
  for (const SignalWatch& watch : signal_watches_) g_source_remove(watch.source);
  return 0;
}

}  // namespace

Result<int> run_shell_app(ShellConfig config) {
  GtkShellApp app(std::move(config));
  return app.run();
}

}  // namespace tavrin::webview
