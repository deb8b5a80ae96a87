#pragma once

#include <string_view>

namespace tavrin::platform {

// SIGTERM and SIGINT end the windowed shell through its event loop. Until that loop runs, this records them
// instead of letting them kill the process (which would leave the side processes behind), and wakes the
// thread waiting in wait_for_exit_signal, which stops the stack at once.
void defer_exit_signals();

// Whether SIGTERM or SIGINT arrived while deferred.
bool exit_signal_arrived();

// The first of them that arrived while deferred ("SIGTERM" or "SIGINT"); empty before one has.
std::string_view exit_signal_name();

// Blocks until SIGTERM or SIGINT arrives while deferred (defer_exit_signals must have been called).
void wait_for_exit_signal();

}  // namespace tavrin::platform
