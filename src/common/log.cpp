#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line.append("[tavrin] ").append(text).push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing stderr
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin
