// get_login_state as the boot page meets it, beside a bare libsecret lookup of the same entry, in one process and
// one D-Bus session. First the bare lookups (timed one by one), then the real shell: once its local page has
// loaded, page script makes sequential get_login_state calls and reports their median through one more call.
#include <libsecret/secret.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "auth/session_commands.h"
#include "platform/credential_store.h"
#include "shell/app_assembly.h"
#include "shell/startup.h"

namespace {

// The page clock is coarsened to whole milliseconds, so calls are timed in batches of 10 and the figures are
// per call.
constexpr const char* kCalls = R"JS((async () => {
  const t = window.__TAVRIN__;
  const batches = [];
  let nulls = 0;
  for (let b = 0; b < 40; b++) {
    const start = performance.now();
    for (let i = 0; i < 10; i++) if ((await t.invoke('get_login_state', {})) === null) nulls++;
    batches.push((performance.now() - start) / 10);
  }
  batches.sort((x, y) => x - y);
  await t.invoke('get_login_state', { bench: { median_ms: batches[20], max_ms: batches[39], nulls } });
})();)JS";

double bare_lookup_median_ms(int runs) {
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
      return -1;
    }
    secret_password_free(password);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const double bare_ms = bare_lookup_median_ms(400);
  if (bare_ms < 0) return 1;
  // Where the time of one reply goes, step by step, without the page.
  auto store = tavrin::platform::system_credential_store();
  const double get_ms = median_ms(400, [&] { (void)store->get_password("com.pellisk.tavrin", "rirave-session"); });
  auto services = tavrin::auth::system_session_services();
  const double load_ms = median_ms(400, [&] { (void)services->refresh.store->load(); });
  const double read_ms = median_ms(400, [&] { (void)services->refresh.reader->read(); });
  std::printf("steps: credential-store read %.3f ms, session load %.3f ms, budgeted read %.3f ms (medians of 400)\n",
              get_ms, load_ms, read_ms);
  bool started = false;
  tavrin::WindowedObservers observers;
  observers.page_loaded = [&](tavrin::webview::Webview& view, const tavrin::webview::PageLoadEvent& event) {
    if (started || event.kind != tavrin::webview::PageLoadKind::Finished) return;
    if (!event.url.starts_with("tavrin://localhost/")) return;
    started = true;
    view.eval_script(kCalls);
  };
  observers.command_called = [bare_ms](const std::string&, const nlohmann::json& args) {
    if (!args.contains("bench")) return;
    const auto& b = args["bench"];
    const double median = b.value("median_ms", -1.0);
    std::printf("get_login_state from page script: median %.3f ms per call (slowest batch %.3f ms, %d null replies, "
                "400 calls in batches of 10)\n",
                median, b.value("max_ms", -1.0), b.value("nulls", -1));
    std::printf("bare libsecret lookup of the same entry: median %.3f ms per call (400 calls)\n", bare_ms);
    std::printf("ratio %.2f (target < 1.5)\n", median / bare_ms);
    std::fflush(stdout);
    raise(SIGTERM);
  };
  return tavrin::shell_main(observers);
}
