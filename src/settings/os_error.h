#pragma once

#include <string>
#include <system_error>

namespace tavrin {

// "<message> (os error N)": the form the shell's other file errors take, so the page sees one style.
inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tavrin
