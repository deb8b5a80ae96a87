#pragma once

#include <csignal>
#include <string_view>

namespace tavrin::platform {

struct ExitSignal {
  int number;
  const char* name;
};
// The signals that end the windowed shell through its exit event: a request to stop (SIGTERM), Ctrl-C (SIGINT),
// and the end of the terminal or session that started it (SIGHUP).
inline constexpr ExitSignal kExitSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Until the windowed shell's event loop runs, this records the exit signals instead of letting them kill the
// process (which would leave the side processes behind), and wakes the thread waiting in wait_for_exit_signal,
// which stops the stack at once.
void defer_exit_signals();

// Whether one of them arrived while deferred.
bool exit_signal_arrived();

// The first of them that arrived while deferred ("SIGTERM", "SIGINT" or "SIGHUP"); empty before one has.
std::string_view exit_signal_name();

// Blocks until one of them arrives while deferred (defer_exit_signals must have been called).
void wait_for_exit_signal();

}  // namespace tavrin::platform
