// The reference for the window benchmarks: the least WebKitGTK program that shows the same start page from
// the same in-memory bytes. Prints, once the page has loaded, the milliseconds since BENCH_T0_NS (a
// CLOCK_REALTIME reading taken just before exec) and the PSS of itself and its WebKit processes. With
// BENCH_BOOT_SCREENS=1 it then times the page's first screens as the shell's benchmark does (without a bridge the
// page takes the user for signed out and shows the sign-in screen too), and reports them. With BENCH_EXIT_READY=1
// (the exit benchmark's reference) it prints "ready" instead and runs until SIGTERM ends its event loop, as the
// shell's does. With BENCH_BARE_IPC=1 it times, on the loaded page, round trips through a script message
// handler with reply that answers at once (the channel the shell's bridge uses, with nothing behind it), in
// BENCH_CALL_BATCHES batches of 100 (100 unless given), and reports their median per call.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench_probe.h"
#include "manifest/asset_map.h"

namespace {

const tavrin::manifest::AssetMap& assets() {
  static const tavrin::manifest::AssetMap map = tavrin::manifest::AssetMap::embedded();
  return map;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto asset = assets().find(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool env_is_one(const char* name) {
  const char* mode = std::getenv(name);
  return mode && std::string_view(mode) == "1";
}

bool boot_screens() { return env_is_one("BENCH_BOOT_SCREENS"); }

// The page script's figures come back in the title.
void title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || !std::string_view(title).starts_with("bench:")) return;
  bench::report_boot_screens("minimal", nlohmann::json::parse(title + 6));
  gtk_main_quit();
}

gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (jsc_value_is_object(value)) {  // the figures
    char* text = jsc_value_to_json(value, 0);
    const auto b = nlohmann::json::parse(text ? text : "{}");
    g_free(text);
    std::printf("ipc bare script-message round trip per call: median batch %.4f ms, slowest batch %.4f ms "
                "(%d calls in batches of 100) median_ms=%.4f\n",
                b.value("median_ms", -1.0), b.value("max_ms", -1.0), b.value("calls", 0), b.value("median_ms", -1.0));
    std::fflush(stdout);
    gtk_main_quit();
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

int call_batches() {
  const char* value = std::getenv("BENCH_CALL_BATCHES");
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 100;
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (env_is_one("BENCH_BARE_IPC")) {
    const std::string script = "const BATCHES = " + std::to_string(call_batches()) + ";" + R"JS((async () => {
  const bare = window.webkit.messageHandlers.bare;
  const batches = [];
  for (let b = 0; b < BATCHES; b++) {
    const start = performance.now();
    for (let i = 0; i < 100; i++) await bare.postMessage('get_ui_zoom');
    batches.push((performance.now() - start) / 100);
  }
  batches.sort((x, y) => x - y);
  const n = batches.length;
  bare.postMessage({ median_ms: batches[n >> 1], max_ms: batches[n - 1], calls: n * 100 });
})();)JS";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (env_is_one("BENCH_EXIT_READY")) {
    std::printf("ready\n");
    std::fflush(stdout);
    return;
  }
  if (!boot_screens()) {
    bench::report_first_page("minimal");
    gtk_main_quit();
    return;
  }
  // As the shell's benchmark: no memory figure while the screens are timed.
  std::printf("minimal first_page_ms=%.1f ", bench::since_t0_ms(static_cast<double>(bench::realtime_ns()) / 1e6));
  std::fflush(stdout);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), nullptr);
  const std::string script = bench::boot_screens_script("document.title = 'bench:' + JSON.stringify(R)");
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "tavrin", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  if (env_is_one("BENCH_BARE_IPC")) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(bare_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavrin://localhost/index.html");
  gtk_main();
  return 0;
}
