/*
 * Builds the parts of a PKCE authorization-code request: the base64url and percent encoders, the
 * verifier and challenge pair drawn from OS random bytes, and the authorize URL that joins them.
 */
#include "auth/authorize_request.h"

#include <sodium.h>

#include "platform/random.h"

namespace tavrin::auth {

std::string base64url_unpadded(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length; for example, 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Each full group of three bytes forms 24 bits, which are read out as four 6-bit alphabet
  // indexes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte yields two characters and two leftover bytes yield three; no '=' padding is
  // added.
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Taken unsigned so that bytes of 0x80 and above give hex indexes 0 to 15; for example, byte
    // 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

PkcePair make_pkce_pair(std::span<const uint8_t, 32> random) {
  PkcePair pair;
  // 32 bytes give a 43-character verifier. The hash covers that ASCII text, not the raw bytes, and
  // its 32-byte digest again gives 43 characters.
  pair.code_verifier = base64url_unpadded(random);
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(pair.code_verifier.data()),
                     pair.code_verifier.size());
  pair.code_challenge = base64url_unpadded(digest);
  return pair;
}

std::array<uint8_t, 32> draw_random_32() {
  std::array<uint8_t, 32> bytes{};
  platform::fill_os_random(bytes);
  return bytes;
}

std::string build_authorize_url(const AuthConfig& config, std::string_view redirect_uri,
                                std::string_view code_challenge, std::string_view state,
                                const std::optional<std::string>& connection,
                                const std::optional<std::string>& login_hint) {
  // The domain goes into the URL unencoded, while every variable parameter after it is
  // percent-encoded.
  std::string url = "https://" + config.domain + "/authorize?response_type=code";
  url += "&client_id=" + percent_encode(config.client_id);
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&scope=" + percent_encode(config.scopes);
  url += "&code_challenge=" + percent_encode(code_challenge);
  url += "&code_challenge_method=S256";
  url += "&state=" + percent_encode(state);
  if (connection && !connection->empty()) url += "&connection=" + percent_encode(*connection);
  if (login_hint && !login_hint->empty()) url += "&login_hint=" + percent_encode(*login_hint);
  return url;
}

}  // namespace tavrin::auth
