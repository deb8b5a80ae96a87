/*
 * Fills the buffer from the kernel's random source, looping over partial reads and EINTR; any
 * other failure aborts the process, so a return always means a full buffer.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavrin::platform {

void fill_os_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fputs("OS RNG unavailable\n", stderr);
      std::abort();
    }
  }
}

}  // namespace tavrin::platform
