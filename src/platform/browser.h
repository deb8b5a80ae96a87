#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace tavrin::platform {

// Opens a web URL in the user's browser (xdg-open, started with an argument vector, never a shell).
[[nodiscard]] Status open_in_browser(const std::string& url);

// Same launch, but a launcher that fails within `grace` is reported: "xdg-open exited with status N" or the
// spawn error. One still running after `grace` counts as started (some stay in the foreground as long as the
// browser runs) and is reaped in the background, so the caller never waits longer than `grace`.
[[nodiscard]] Status launch_browser(const std::string& url, std::chrono::milliseconds grace);

}  // namespace tavrin::platform
