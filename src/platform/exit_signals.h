#pragma once

#include <string_view>

namespace tavrin::platform {

// SIGTERM, SIGINT and SIGHUP end the windowed shell through its event loop. Until that loop runs, this records them
// instead of letting them kill the process (which would leave the side processes behind), and wakes the
// thread waiting in wait_for_exit_signal, which stops the stack at once.
void defer_exit_signals();

// Whether one of them arrived while deferred.
bool exit_signal_arrived();

// The first of them that arrived while deferred ("SIGTERM", "SIGINT" or "SIGHUP"); empty before one has.
std::string_view exit_signal_name();

// Blocks until one of them arrives while deferred (defer_exit_signals must have been called).
void wait_for_exit_signal();

}  // namespace tavrin::platform
