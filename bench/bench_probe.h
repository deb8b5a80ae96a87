#pragma once

// Figures both window benchmark programs report in the same form.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace bench {

inline long long realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// PSS in kB of a process, from smaps_rollup.
inline long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

// This process and all its descendants (the WebKit web and network processes).
inline long tree_pss_kb() {
  std::set<pid_t> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      const pid_t pid = std::stoi(name);
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (pid_t pid : tree) total += pss_kb(pid);
  return total;
}

inline void report_first_page(const char* who) {
  const char* t0 = std::getenv("BENCH_T0_NS");
  const double ms = t0 ? static_cast<double>(realtime_ns() - std::atoll(t0)) / 1e6 : -1;
  std::printf("%s first_page_ms=%.1f pss_kb=%ld\n", who, ms, tree_pss_kb());
  std::fflush(stdout);
}

inline double since_t0_ms(double epoch_ms) {
  const char* t0 = std::getenv("BENCH_T0_NS");
  return t0 ? epoch_ms - static_cast<double>(std::atoll(t0)) / 1e6 : -1;
}

// Page script for the boot page's first screens, run once the page has loaded; `report` is an expression that
// hands the object R on. The spinner's time is the page's first contentful paint (Paint Timing). For the sign-in
// screen: when its e-mail field entered the document (polled every millisecond), and the second animation frame
// after that, i.e. once a frame holding it has been painted. When the field was already there as the script
// started, the times are only upper bounds ("late"). Times are wall-clock milliseconds (timeOrigin + page clock).
inline std::string boot_screens_script(const std::string& report) {
  return R"JS((async () => {
  const now = () => performance.timeOrigin + performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const paint = () => {
    const e = performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByName('first-paint')[0];
    return e ? performance.timeOrigin + e.startTime : null;
  };
  const late = !!document.getElementById('email');
  while (!document.getElementById('email')) await new Promise((r) => setTimeout(r, 1));
  const shown = now();
  await frame();
  await frame();
  const painted = now();
  for (let i = 0; i < 50 && paint() === null; i++) await frame();
  const R = { spinner_ms: paint(), sign_in_dom_ms: shown, sign_in_ms: painted, late };
  )JS" + report + R"JS(;
})();)JS";
}

// Prints the figures of that script's object, as milliseconds since BENCH_T0_NS.
template <class Json>
void report_boot_screens(const char* who, const Json& r) {
  const double spinner = r["spinner_ms"].is_number() ? since_t0_ms(r["spinner_ms"].template get<double>()) : -1;
  std::printf("%s boot spinner_ms=%.1f sign_in_dom_ms=%.1f sign_in_ms=%.1f sign_in_upper_bound=%d\n", who, spinner,
              since_t0_ms(r["sign_in_dom_ms"].template get<double>()), since_t0_ms(r["sign_in_ms"].template get<double>()),
              r.value("late", false) ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace bench
