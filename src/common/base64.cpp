#include "common/base64.h"

#include <sodium.h>

namespace tavrin {
namespace {

std::string encode(std::span<const uint8_t> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL that libsodium counts
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text, int variant) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // libsodium refuses non-zero trailing bits and, for the padded variant, missing or misplaced "=" characters;
  // a parse that stops before the end of the text is a refusal too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, variant) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

std::string encode_base64(std::span<const uint8_t> bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string encode_base64url_unpadded(std::span<const uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::vector<uint8_t>> decode_base64url_unpadded(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace tavrin
