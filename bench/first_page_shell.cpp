// The real shell program with two observers attached, for the window benchmarks: it reports when the local
// page has loaded (time since BENCH_T0_NS and the PSS of the shell with its WebKit processes), then, on the
// engine's page, times 10,000 get_ui_zoom calls made from page script and reports their median.
// With BENCH_BOOT_SCREENS=1 (and no stored session) it reports instead when the boot page's first screen (the
// spinner) and its sign-in screen were painted, and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

// Runs in the boot page once it has loaded. The spinner's time is the page's first contentful paint (Paint
// Timing). The sign-in screen's is the second animation frame after its e-mail field is in the document, that is
// once a frame holding it has been painted; when the field was already there as this script started, that time is
// only an upper bound, and the reply says so. Times are wall-clock milliseconds (timeOrigin + page clock).
constexpr const char* kBootScreens = R"JS((async () => {
  const now = () => performance.timeOrigin + performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const paint = () => {
    const e = performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByName('first-paint')[0];
    return e ? performance.timeOrigin + e.startTime : null;
  };
  const late = !!document.getElementById('email');
  while (!document.getElementById('email')) await frame();
  await frame();
  await frame();
  const signIn = now();
  for (let i = 0; i < 50 && paint() === null; i++) await frame();
  await window.__TAVRIN__.invoke('get_ui_zoom', { bench: { spinner_ms: paint(), sign_in_ms: signIn, late } });
})();)JS";

double since_t0_ms(double epoch_ms) {
  const char* t0 = std::getenv("BENCH_T0_NS");
  return t0 ? epoch_ms - static_cast<double>(std::atoll(t0)) / 1e6 : -1;
}

}  // namespace

int main() {
  const char* boot_mode = std::getenv("BENCH_BOOT_SCREENS");
  const bool boot_screens = boot_mode && std::string_view(boot_mode) == "1";
  bool reported = false;
  bool timing = false;
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (event.kind != tavrin::webview::PageLoadKind::Finished) return;
    if (!reported && event.url.starts_with("tavrin://localhost/")) {
      reported = true;
      bench::report_first_page("shell");
      if (boot_screens) view.eval_script(kBootScreens);
    }
    if (!timing && event.url.starts_with("http://127.0.0.1:8901/")) {
      timing = true;
      view.eval_script(kRoundTrips);
    }
  };
  observers.command_called = [](const std::string&, const nlohmann::json& args) {
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    if (b.contains("sign_in_ms")) {
      const double spinner = b["spinner_ms"].is_number() ? since_t0_ms(b["spinner_ms"].get<double>()) : -1;
      std::printf("boot spinner_ms=%.1f sign_in_ms=%.1f sign_in_upper_bound=%d\n", spinner,
                  since_t0_ms(b["sign_in_ms"].get<double>()), b.value("late", false) ? 1 : 0);
      std::fflush(stdout);
      raise(SIGTERM);
      return;
    }
    std::printf("ipc get_ui_zoom round trip per call: median batch %.4f ms, slowest batch %.4f ms "
                "(10000 calls in 100 batches of 100)\n",
                b.value("median_ms", -1.0), b.value("max_ms", -1.0));
    std::fflush(stdout);
    raise(SIGTERM);  // the window's exit event
  };
  return tavrin::shell_main(observers);
}
