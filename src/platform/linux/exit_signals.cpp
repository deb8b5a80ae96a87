#include "platform/exit_signals.h"

#include <signal.h>

#include <atomic>

namespace tavrin::platform {
namespace {

std::atomic<bool> g_arrived{false};

void record(int) { g_arrived.store(true); }

}  // namespace

void defer_exit_signals() {
  struct sigaction action {};
  action.sa_handler = record;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool exit_signal_arrived() { return g_arrived.load(); }

}  // namespace tavrin::platform
