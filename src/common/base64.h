#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// RFC 4648 base64. The two alphabets never mix: job bytes travel in the standard alphabet with "=" padding,
// signatures and signer keys in the URL-safe alphabet without padding.
[[nodiscard]] std::string encode_base64(std::span<const uint8_t> bytes);
[[nodiscard]] std::string encode_base64url_unpadded(std::span<const uint8_t> bytes);

// Strict readers: the whole text must be the encoding (no white space), padding exactly where the form wants it,
// and the unused low bits of the last character zero. Anything else gives nothing.
[[nodiscard]] std::optional<std::vector<uint8_t>> decode_base64(std::string_view text);
[[nodiscard]] std::optional<std::vector<uint8_t>> decode_base64url_unpadded(std::string_view text);

// The bytes of a text, for the byte-oriented functions above.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace tavrin
