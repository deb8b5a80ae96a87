#pragma once

#include "shell/startup.h"

namespace tavrin {

// The windowed shell: builds the shared state, the command table and the window, runs the event loop until
// the window closes (or SIGTERM/SIGINT), then stops the stack. Returns the exit code.
int run_windowed_app(StartupResult& started);

}  // namespace tavrin
