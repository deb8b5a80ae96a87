// The real shell program with observers attached, for the hardware-probe benchmark: once the local page has
// loaded it calls probe_hardware from page script 21 times in a row, times each call, times a trivial command
// (get_ui_zoom) the same way as the reference, and prints the figures.
#include <signal.h>

#include <cstdio>

#include "shell/app_assembly.h"

namespace {

constexpr const char* kProbeCalls = R"JS((async () => {
  const t = window.__TAVRIN__;
  const time = async (cmd, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await t.invoke(cmd, {});
      out.push(performance.now() - start);
    }
    return out;
  };
  const probes = await time('probe_hardware', 21);
  const later = probes.slice(1).sort((x, y) => x - y);
  const zoom = (await time('get_ui_zoom', 101)).slice(1).sort((x, y) => x - y);
  await t.invoke('get_ui_zoom', { bench: { first_ms: probes[0], later_median_ms: later[10], later_max_ms: later[19],
                                            zoom_median_ms: zoom[50], zoom_max_ms: zoom[99] } });
})();)JS";

}  // namespace

int main() {
  bool started = false;
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (started || event.kind != tavrin::webview::PageLoadKind::Finished) return;
    if (!event.url.starts_with("tavrin://localhost/")) return;
    started = true;
    view.eval_script(kProbeCalls);
  };
  observers.command_called = [](const std::string&, const nlohmann::json& args) {
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    std::printf("probe_hardware from page script: first call %.1f ms, later calls median %.1f ms, slowest %.1f ms "
                "(20 later calls)\n",
                b.value("first_ms", -1.0), b.value("later_median_ms", -1.0), b.value("later_max_ms", -1.0));
    std::printf("reference get_ui_zoom from page script: median %.1f ms, slowest %.1f ms (100 calls)\n",
                b.value("zoom_median_ms", -1.0), b.value("zoom_max_ms", -1.0));
    std::fflush(stdout);
    raise(SIGTERM);  // the window's exit event
  };
  return tavrin::shell_main(observers);
}
