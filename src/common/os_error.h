#pragma once

#include <string>
#include <system_error>

namespace tavrin {

// "<message> (os error N)": the one form in which operating-system errors reach pages.
inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

inline std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

}  // namespace tavrin
