#pragma once

#include <string>

#include "common/result.h"

namespace tavrin::platform {

// Opens a web URL in the user's browser (xdg-open, started with an argument vector, never a shell).
[[nodiscard]] Status open_in_browser(const std::string& url);

}  // namespace tavrin::platform
