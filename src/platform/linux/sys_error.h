/*
 * Builds "<call>: <strerror>" messages from an errno value, either as text or as the error side of
 * a Result.
 */
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin::platform::sys {

// "<call>: <strerror>" for the current errno.
inline std::string errno_text(std::string_view call, int err = errno) {
  std::string text(call);
  text.append(": ").append(std::strerror(err));
  return text;
}

// `err` defaults to errno read at the call site, so call this straight after the failing call.
inline std::unexpected<std::string> errno_error(std::string_view call, int err = errno) {
  return std::unexpected(errno_text(call, err));
}

}  // namespace tavrin::platform::sys
