#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits, high half-byte first, no prefix.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tavrin
