#include "support/private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

bool mount_privately(const fs::path& folder, PrivateMount kind) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  switch (kind) {
    case PrivateMount::ReadOnly:
      return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 && remount_read_only(folder, true);
    case PrivateMount::SmallTmpfs:
      return ::mount("tavrin-test", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> in_private_mount(const fs::path& folder, PrivateMount kind,
                                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!mount_privately(folder, kind)) ::_exit(77);
    const std::string answer = body();
    const bool sent = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

bool remount_read_only(const fs::path& folder, bool read_only) {
  const unsigned long flags = MS_BIND | MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount(nullptr, folder.c_str(), nullptr, flags, nullptr) == 0;
}

bool fill_file_system(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  // Whole blocks first, then single bytes, so not even a short write fits afterwards.
  bool full = false;
  for (size_t size : {block.size(), size_t{1}}) {
    for (;;) {
      if (::write(fd, block.data(), size) >= 0) continue;
      if (errno == EINTR) continue;
      full = errno == ENOSPC;
      break;
    }
    if (!full) break;
  }
  ::close(fd);
  return full;
}

}  // namespace tavrin::testing
