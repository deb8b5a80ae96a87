/*
 * Catches the first exit signal so the program can finish on its own terms instead of being
 * killed. `defer_exit_signals` installs `record` as the handler for each signal in
 * `exit_signals_taken()`. `record` stores the signal number and wakes whoever is blocked in
 * `wait_for_exit_signal` through a semaphore. `defer_exit_signals` sets that semaphore up, so it
 * must run before any wait.
 */
#include "platform/exit_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace tavrin::platform {
namespace {

std::atomic<bool> g_arrived{false};
std::atomic<int> g_first{0};  // the first signal that arrived
sem_t g_wake;
std::atomic<bool> g_wake_ready{false};

// Only async-signal-safe calls here: lock-free atomics and sem_post.
void record(int signal) {
  int none = 0;
  // Zero means nothing has been recorded yet, so only the first signal is kept; later signals
  // leave it unchanged.
  g_first.compare_exchange_strong(none, signal);
  // Only the first arrival posts the semaphore, so a second signal adds no extra wake-up.
  const bool first = !g_arrived.exchange(true);
  if (first && g_wake_ready.load()) sem_post(&g_wake);
}

}  // namespace

const std::vector<ExitSignal>& exit_signals_taken() {
  // Computed once, on first use, from the dispositions inherited at that moment.
  static const std::vector<ExitSignal> taken = [] {
    std::vector<ExitSignal> out;
    for (const ExitSignal& signal : kExitSignals) {
      struct sigaction inherited {};
      // A signal the parent set to ignore stays ignored.
      const bool ignored = sigaction(signal.number, nullptr, &inherited) == 0 &&
                           !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN;
      if (!ignored) out.push_back(signal);
    }
    return out;
  }();
  return taken;
}

void defer_exit_signals() {
  if (!g_wake_ready.load()) {
    sem_init(&g_wake, 0, 0);
    g_wake_ready.store(true);
  }
  struct sigaction action {};
  action.sa_handler = record;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const ExitSignal& signal : exit_signals_taken()) sigaction(signal.number, &action, nullptr);
}

bool exit_signal_arrived() { return g_arrived.load(); }

std::string_view exit_signal_name() {
  const int first = g_first.load();
  for (const ExitSignal& signal : kExitSignals)
    if (signal.number == first) return signal.name;
  return {};
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

void wait_for_exit_signal() {
  while (sem_wait(&g_wake) != 0 && errno == EINTR) {
  }
}

}  // namespace tavrin::platform
