// The real shell program with two observers attached, for the window benchmarks: it reports when the local
// page has loaded (time since BENCH_T0_NS and the PSS of the shell with its WebKit processes), then, on the
// engine's page, times 10,000 get_ui_zoom calls made from page script and reports their median.
// With BENCH_BOOT_SCREENS=1 (and no stored session) it reports instead when the boot page's first screen (the
// spinner) and its sign-in screen were painted, and ends.
// Either way it prints where the window's part of a start goes ("stage ..._ms=" since BENCH_T0_NS): the boot
// page requested (the window is built), the boot page's last call before it asked whether the engine is ready,
// that first question (the hand-over tick), and the engine's page loaded. With BENCH_STOP_AT_ENGINE_PAGE=1 it
// ends once the engine's page has loaded, without timing the calls. With BENCH_CALLS_ON_BOOT=1 (and no stored
// session, so the boot page stays) the calls are timed on the boot page instead. BENCH_CALL_BATCHES sets the
// number of batches of 100 calls (100 unless given).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_probe.h"
#include "shell/app_assembly.h"

namespace {

// Runs in the page; the result travels back as an extra (ignored) argument of one more call. The page clock is
// coarsened to whole milliseconds, so calls are timed in batches of 100 sequential calls and the figures are
// per call.
std::string round_trips(int batches) {
  return "const BATCHES = " + std::to_string(batches) + ";" + R"JS((async () => {
  const t = window.__TAVRIN__;
  const batches = [];
  for (let b = 0; b < BATCHES; b++) {
    const start = performance.now();
    for (let i = 0; i < 100; i++) await t.invoke('get_ui_zoom', {});
    batches.push((performance.now() - start) / 100);
  }
  batches.sort((x, y) => x - y);
  const n = batches.length;
  await t.invoke('get_ui_zoom', { bench: { median_ms: batches[n >> 1], max_ms: batches[n - 1], calls: n * 100 } });
})();)JS";
}

int call_batches() {
  const char* value = std::getenv("BENCH_CALL_BATCHES");
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 100;
}

bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

double now_ms() { return bench::since_t0_ms(static_cast<double>(bench::realtime_ns()) / 1e6); }

void print_stage(const char* name, double ms) {
  std::printf("stage %s_ms=%.1f\n", name, ms);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const bool boot_screens = switch_on("BENCH_BOOT_SCREENS");
  const bool stop_at_engine_page = switch_on("BENCH_STOP_AT_ENGINE_PAGE");
  const bool calls_on_boot = switch_on("BENCH_CALLS_ON_BOOT");
  const std::string round_trip_script = round_trips(call_batches());
  bool reported = false;
  bool timing = false;
  bool window_seen = false;
  bool engine_page_seen = false;
  // Commands arrive on the main thread only, so plain variables do.
  double last_boot_call_ms = -1;
  bool handover_asked = false;
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (event.kind == tavrin::webview::PageLoadKind::Started) {
      if (!window_seen && event.url.starts_with("tavrin://localhost/")) {
        window_seen = true;
        print_stage("boot_page_requested", now_ms());
      }
      return;
    }
    if (!engine_page_seen && event.url.starts_with("http://127.0.0.1:8901/")) {
      engine_page_seen = true;
      print_stage("engine_page_loaded", now_ms());
      if (stop_at_engine_page) {
        raise(SIGTERM);  // the window's exit event
        return;
      }
    }
    if (!reported && event.url.starts_with("tavrin://localhost/")) {
      reported = true;
      if (boot_screens) {
        // No memory figure here: reading every process's smaps would hold up the main thread, and with it the
        // page's calls, while the screens are timed.
        view.eval_script(bench::boot_screens_script("await window.__TAVRIN__.invoke('get_ui_zoom', { bench: R })"));
        std::printf("shell first_page_ms=%.1f ", now_ms());
        std::fflush(stdout);
      } else if (stop_at_engine_page) {
        // A start timed to the engine's page: no memory figure, for the same reason (and the stack's
        // processes would count in it).
        std::printf("shell first_page_ms=%.1f\n", now_ms());
        std::fflush(stdout);
      } else if (calls_on_boot) {
        std::printf("shell first_page_ms=%.1f\n", now_ms());
        std::fflush(stdout);
      } else {
        bench::report_first_page("shell");
      }
    }
    const std::string_view timed_page = calls_on_boot ? "tavrin://localhost/" : "http://127.0.0.1:8901/";
    if (!timing && !stop_at_engine_page && !boot_screens && event.url.starts_with(timed_page)) {
      timing = true;
      view.eval_script(round_trip_script);
    }
  };
  observers.command_called = [&, boot_screens](const std::string& name, const nlohmann::json& args) {
    if (!handover_asked) {
      if (name == "cabrane_ready") {
        handover_asked = true;
        print_stage("boot_last_call", last_boot_call_ms);
        print_stage("handover_asked", now_ms());
      } else {
        last_boot_call_ms = now_ms();
      }
    }
    // Where the boot page's time goes before the sign-in screen: when its first two calls arrive.
    if (boot_screens && (name == "refresh_session" || name == "get_login_state")) {
      std::printf("call %s_ms=%.1f ", name.c_str(), bench::since_t0_ms(static_cast<double>(bench::realtime_ns()) / 1e6));
      std::fflush(stdout);
    }
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    if (b.contains("sign_in_ms")) {
      bench::report_boot_screens("shell", b);
      raise(SIGTERM);
      return;
    }
    std::printf("ipc get_ui_zoom round trip per call on the %s page: median batch %.4f ms, slowest batch %.4f ms "
                "(%d calls in batches of 100) median_ms=%.4f\n",
                calls_on_boot ? "boot" : "engine's", b.value("median_ms", -1.0), b.value("max_ms", -1.0),
                b.value("calls", 0), b.value("median_ms", -1.0));
    std::fflush(stdout);
    raise(SIGTERM);  // the window's exit event
  };
  return tavrin::shell_main(observers);
}
