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

}  // namespace bench
