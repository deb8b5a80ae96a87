#pragma once

#include <csignal>
#include <string_view>
#include <vector>

namespace tavrin::platform {

struct ExitSignal {
  int number;
  const char* name;
};
// The signals that end the windowed shell through its exit event: a request to stop (SIGTERM), Ctrl-C (SIGINT),
// and the end of the terminal or session that started it (SIGHUP).
inline constexpr ExitSignal kExitSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The exit signals this process acts on: those it was not started with ignored. Whoever ignores one before the
// exec means it (nohup ignores SIGHUP, a non-interactive shell's `&` ignores SIGINT), and Unix programs leave such
// a signal ignored. Read at the first call, which must come before anything here changes a disposition.
const std::vector<ExitSignal>& exit_signals_taken();

// Until the windowed shell's event loop runs, this records the exit signals taken instead of letting them kill the
// process (which would leave the side processes behind), and wakes the thread waiting in wait_for_exit_signal,
// which stops the stack at once.
void defer_exit_signals();

// Whether one of them arrived while deferred.
bool exit_signal_arrived();

// The first of them that arrived while deferred ("SIGTERM", "SIGINT" or "SIGHUP"); empty before one has.
std::string_view exit_signal_name();

// Blocks until one of them arrives while deferred (defer_exit_signals must have been called).
void wait_for_exit_signal();

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the process: a reader of
// the log that goes away (`| head`, a pager quit early) is no reason to end, least of all in the middle of
// start-up with the stack half started. Children are spawned with default dispositions, so they keep theirs.
void ignore_broken_pipes();

}  // namespace tavrin::platform
