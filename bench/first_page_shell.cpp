// The real shell program with two observers attached, for the window benchmarks: it reports when the local
// page has loaded (time since BENCH_T0_NS and the PSS of the shell with its WebKit processes), then, on the
// engine's page, times 10,000 get_ui_zoom calls made from page script and reports their median.
#include <signal.h>

#include <cstdio>

#include "bench_probe.h"
#include "shell/app_assembly.h"

namespace {

// Runs in the engine's page; the result travels back as an extra (ignored) argument of one more call. The
// page clock is coarsened to whole milliseconds, so calls are timed in 100 batches of 100 sequential calls
// and the figures are per call.
constexpr const char* kRoundTrips = R"JS((async () => {
  const t = window.__TAVRIN__;
  const batches = [];
  for (let b = 0; b < 100; b++) {
    const start = performance.now();
    for (let i = 0; i < 100; i++) await t.invoke('get_ui_zoom', {});
    batches.push((performance.now() - start) / 100);
  }
  batches.sort((x, y) => x - y);
  await t.invoke('get_ui_zoom', { bench: { median_ms: batches[50], p99_ms: batches[99], max_ms: batches[99] } });
})();)JS";

}  // namespace

int main() {
  bool reported = false;
  bool timing = false;
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (event.kind != tavrin::webview::PageLoadKind::Finished) return;
    if (!reported && event.url.starts_with("tavrin://localhost/")) {
      reported = true;
      bench::report_first_page("shell");
    }
    if (!timing && event.url.starts_with("http://127.0.0.1:8901/")) {
      timing = true;
      view.eval_script(kRoundTrips);
    }
  };
  observers.command_called = [](const std::string&, const nlohmann::json& args) {
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    std::printf("ipc get_ui_zoom round trip per call: median batch %.4f ms, slowest batch %.4f ms "
                "(10000 calls in 100 batches of 100)\n",
                b.value("median_ms", -1.0), b.value("max_ms", -1.0));
    std::fflush(stdout);
    raise(SIGTERM);  // the window's exit event
  };
  return tavrin::shell_main(observers);
}
