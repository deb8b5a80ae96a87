#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tavrin {

// Writes "[tavrin] " + text + "\n" to stderr in one write(2), so lines from several threads never interleave.
// Never pass a token, key or password.
void log_line(std::string_view text);

template <class... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tavrin
