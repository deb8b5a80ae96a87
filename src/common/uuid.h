#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrin {

// Hyphenated lower-case version-4 UUID from the OS random source.
std::string new_uuid_v4();

// The same layout from given bytes (version and variant bits are set here).
std::string uuid_v4_from_bytes(std::array<uint8_t, 16> bytes);

}  // namespace tavrin
