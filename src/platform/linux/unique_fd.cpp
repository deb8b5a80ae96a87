#include "platform/unique_fd.h"

#include <unistd.h>

namespace tavrin::platform {

void UniqueFd::reset(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is already gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace tavrin::platform
