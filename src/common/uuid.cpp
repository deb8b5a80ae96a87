#include "common/uuid.h"

#include <sodium.h>

namespace tavrin {

std::string uuid_v4_from_bytes(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4() {
  static const bool initialised = sodium_init() >= 0;  // thread-safe and idempotent
  (void)initialised;
  std::array<uint8_t, 16> bytes{};
  // randombytes_buf reads the kernel's random source (getrandom on Linux) and cannot fail.
  randombytes_buf(bytes.data(), bytes.size());
  return uuid_v4_from_bytes(bytes);
}

}  // namespace tavrin
