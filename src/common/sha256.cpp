/*
 * Hashes a byte string with libsodium's SHA-256 and spells the 32-byte digest as 64 lower-case hex
 * digits, high half-byte first.
 */
#include "common/sha256.h"

#include <sodium.h>

namespace tavrin {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace tavrin
