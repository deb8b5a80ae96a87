#pragma once

namespace tavrin::platform {

// SIGTERM and SIGINT end the windowed shell through its event loop. Until that loop runs, this records them
// instead of letting them kill the process (which would leave the side processes behind).
void defer_exit_signals();

// Whether SIGTERM or SIGINT arrived while deferred.
bool exit_signal_arrived();

}  // namespace tavrin::platform
