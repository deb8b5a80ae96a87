#pragma once

#include <cstdint>
#include <span>

namespace tavrin::platform {

// Fills `out` straight from the kernel's random source (no user-space generator, no seed). A source that fails
// is an unrecoverable fault: the process ends with "OS RNG unavailable".
void fill_os_random(std::span<uint8_t> out);

}  // namespace tavrin::platform
