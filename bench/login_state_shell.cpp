// get_login_state as the boot page meets it, beside what it is made of when done bare: a libsecret lookup of the same
// entry and a bridge round trip of the cheapest command, get_ui_zoom. All in one process and one D-Bus session.
// First bare lookups alone, then the real shell: once its local page has loaded, page script makes get_login_state
// calls in rounds, each followed by a round of get_ui_zoom calls, and then the bench makes as many bare lookups on
// the window's thread; so the three are timed under the same conditions, as the machine's speed drifts by a third
// within seconds. The page reports its figures through one more call.
#include <libsecret/secret.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "auth/session_commands.h"
#include "auth/session.h"
#include "platform/credential_store.h"
#include "settings/data_home.h"
#include "shell/app_assembly.h"
#include "shell/startup.h"

namespace {

// The page clock is coarsened to whole milliseconds, so calls are timed in rounds and the figures are per call;
// get_ui_zoom answers within a fraction of a millisecond, so its rounds are longer. After each pair of rounds the
// page asks for a round of bare lookups ("bare"), which the bench makes and times before the call goes on.
// The page sends the rounds' sizes with each request for bare lookups and with its figures.
constexpr const char* kCalls = R"JS((async () => {
  const t = window.__TAVRIN__;
  const ROUNDS = 40, PER_ROUND = 10, ZOOM_PER_ROUND = 50;
  const rounds = [], zoomRounds = [];
  let nulls = 0;
  const median = (values) => values.slice().sort((x, y) => x - y)[values.length >> 1];
  for (let r = 0; r < ROUNDS; r++) {
    let start = performance.now();
    for (let i = 0; i < PER_ROUND; i++) if ((await t.invoke('get_login_state', {})) === null) nulls++;
    rounds.push((performance.now() - start) / PER_ROUND);
    start = performance.now();
    for (let i = 0; i < ZOOM_PER_ROUND; i++) await t.invoke('get_ui_zoom', {});
    zoomRounds.push((performance.now() - start) / ZOOM_PER_ROUND);
    await t.invoke('get_login_state', { bare: PER_ROUND });
  }
  await t.invoke('get_login_state', { bench: { median_ms: median(rounds), max_ms: Math.max(...rounds), nulls,
                                               zoom_median_ms: median(zoomRounds), rounds: ROUNDS,
                                               per_round: PER_ROUND, zoom_per_round: ZOOM_PER_ROUND } });
})();)JS";

// Per-call times of `runs` bare lookups, or nothing when the entry is not there.
std::optional<std::vector<double>> bare_lookups(int runs) {
  static const SecretSchema schema = {"com.pellisk.tavrin.Credential", SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    gchar* password = secret_password_lookup_sync(&schema, nullptr, nullptr, "service", "com.pellisk.tavrin",
                                                  "account", "rirave-session", nullptr);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!password) {
      std::fprintf(stderr, "bench: no stored session to look up\n");
      return std::nullopt;
    }
    secret_password_free(password);
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(std::move(times));
}

}  // namespace

int main() {
  // The first lookups after the keyring starts are slower than the rest; they are not counted.
  if (!bare_lookups(100)) return 1;
  auto alone = bare_lookups(400);
  if (!alone) return 1;
  const double alone_ms = median(*alone);
  // Where the time of one reply goes, step by step, without the page.
  auto store = tavrin::platform::system_credential_store();
  const double get_ms = median_ms(400, [&] { (void)store->get_password("com.pellisk.tavrin", "rirave-session"); });
  const double mirror_ms = median_ms(400, [&] { (void)tavrin::auth::read_session_mirror(tavrin::data_home_dir()); });
  auto services = tavrin::auth::system_session_services();
  const double load_ms = median_ms(400, [&] { (void)services->refresh.store->load(); });
  const double read_ms = median_ms(400, [&] { (void)services->refresh.reader->read(); });
  std::printf("steps: credential-store read %.3f ms, mirror-file read %.3f ms, session load (both) %.3f ms, "
              "budgeted read %.3f ms (medians of 400)\n",
              get_ms, mirror_ms, load_ms, read_ms);
  bool started = false;
  std::vector<double> bare_rounds;  // per-call mean of each round of bare lookups made beside the page
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (started || event.kind != tavrin::webview::PageLoadKind::Finished) return;
    if (!event.url.starts_with("tavrin://localhost/")) return;
    started = true;
    view.eval_script(kCalls);
  };
  observers.command_called = [&](const std::string&, const nlohmann::json& args) {
    if (args.contains("bare")) {
      const int per_round = std::max(1, args["bare"].get<int>());
      auto times = bare_lookups(per_round);
      if (!times) raise(SIGTERM);
      double sum = 0;
      for (double ms : *times) sum += ms;
      bare_rounds.push_back(sum / per_round);
      return;
    }
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    const double page = b.value("median_ms", -1.0);
    const double zoom = b.value("zoom_median_ms", -1.0);
    const double beside = median(bare_rounds);
    std::printf("get_login_state from page script: median %.3f ms per call (slowest round %.3f ms, %d null replies, "
                "%d rounds of %d)\n",
                page, b.value("max_ms", -1.0), b.value("nulls", -1), b.value("rounds", -1), b.value("per_round", -1));
    std::printf("bare bridge round trip (get_ui_zoom) from page script, right after each of those rounds: median "
                "%.3f ms per call (%d rounds of %d)\n",
                zoom, b.value("rounds", -1), b.value("zoom_per_round", -1));
    std::printf("bare libsecret lookup of the same entry, between those rounds: median %.3f ms per call "
                "(%zu rounds of %d)\n",
                beside, bare_rounds.size(), b.value("per_round", -1));
    std::printf("bare libsecret lookup before the shell started: median %.3f ms per call (400 calls)\n", alone_ms);
    std::printf("ratio %.2f to the bare lookup plus the bare round trip (target < 1.3); %.2f to the bare lookup "
                "alone\n",
                page / (beside + zoom), page / beside);
    std::fflush(stdout);
    raise(SIGTERM);
  };
  return tavrin::shell_main(observers);
}
