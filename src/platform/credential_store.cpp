/*
 * Builds the credential store's errors, each pairing a kind with the message text passed to the
 * page. check_password is the size check made before anything is stored. It rejects text that is
 * not UTF-8, then counts UTF-16 units straight from the UTF-8 bytes without converting the text.
 */
#include "platform/credential_store.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tavrin::platform {

CredentialError platform_failure(std::string_view detail) {
  return {CredentialErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
}

CredentialError no_storage_access(std::string_view detail) {
  return {CredentialErrorKind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}

CredentialError no_entry() { return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"}; }

CredentialError bad_encoding() { return {CredentialErrorKind::BadEncoding, "Data is not UTF-8 encoded"}; }

CredentialError too_long(std::string_view attribute, size_t limit) {
  return {CredentialErrorKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

CredentialError invalid_attribute(std::string_view attribute, std::string_view reason) {
  return {CredentialErrorKind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}

CredentialError ambiguous(size_t count, std::string_view entries) {
  return {CredentialErrorKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, entries)};
}

CredentialResult<void> check_password(std::string_view password) {
  if (!is_valid_utf8(password)) return std::unexpected(invalid_attribute("password", "not valid UTF-8"));
  // Every code point takes one UTF-16 unit, except those above U+FFFF (four UTF-8 bytes), which take two.
  size_t units = 0;
  // E.g. "a€😀": 'a' is one byte and one unit, '€' is three bytes whose lead counts one unit, and
  // '😀' has lead byte 0xF0, which counts two. That gives 4 units, or 8 bytes.
  for (unsigned char c : password) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  // Each UTF-16 unit is two bytes, so the 2560-byte limit admits 1280 units: 1280 characters below
  // U+10000 pass, while 1281 are refused.
  if (units * 2 > kMaxPasswordUtf16Bytes)
    return std::unexpected(too_long(kPasswordAttribute, kMaxPasswordUtf16Bytes));
  return {};
}

}  // namespace tavrin::platform
