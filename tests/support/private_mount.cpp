#include "support/private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

ChildSetup refused(const char* call, int err) { return {ChildSetup::Kind::Refused, call, err}; }

// One write, as the kernel takes a map only whole; 0 or the errno value.
int write_proc_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = written ? 0 : errno;
  ::close(fd);
  return err;
}

// "<id> <id> 1": the one id the child has, mapped to itself.
int map_to_itself(const char* path, unsigned id) {
  char text[48];
  char* end = text + sizeof text;
  char* at = std::to_chars(text, end, id).ptr;
  *at++ = ' ';
  at = std::to_chars(at, end, id).ptr;
  *at++ = ' ';
  *at++ = '1';
  return write_proc_file(path, std::string_view(text, static_cast<size_t>(at - text)));
}

// Runs in the forked child, which has a single thread: unshare(CLONE_NEWUSER) refuses a multi-threaded caller.
ChildSetup make_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return {};
  if (errno != EPERM) return refused("unshare(CLONE_NEWNS)", errno);
  // Not root (or root without the right to mount): a user namespace of the child's own holds the mount namespace.
  // Mapping the user to itself (and not to root) keeps the owner the body sees, and whatever the body looks up
  // about itself, as it is outside.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWUSER | CLONE_NEWNS)", errno);
  // Without CAP_SETGID outside, the group map is taken only once setgroups(2) is denied for good.
  if (const int err = write_proc_file("/proc/self/setgroups", "deny"); err != 0 && err != ENOENT)
    return refused("write /proc/self/setgroups", err);
  if (const int err = map_to_itself("/proc/self/uid_map", uid); err != 0)
    return refused("write /proc/self/uid_map", err);
  if (const int err = map_to_itself("/proc/self/gid_map", gid); err != 0)
    return refused("write /proc/self/gid_map", err);
  return {};
}

ChildSetup mount_privately(const fs::path& folder, PrivateMount kind) {
  if (const ChildSetup made = make_namespace(); made.kind != ChildSetup::Kind::Ready) return made;
  // Mounts made below must not show in the namespace the child came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("mount(/, MS_PRIVATE)", errno);
  // From here a refusal is a fault of the test (no such folder, a flag the kernel takes amiss), not of the system.
  auto failed = [](const char* call) { return ChildSetup{ChildSetup::Kind::Failed, call, errno}; };
  switch (kind) {
    case PrivateMount::ReadOnly:
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("mount(MS_BIND)");
      if (!remount_read_only(folder, true)) return failed("mount(MS_REMOUNT | MS_RDONLY)");
      return {};
    case PrivateMount::SmallTmpfs:
      if (::mount("tavrin-test", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) return failed("mount(tmpfs)");
      return {};
  }
  return {ChildSetup::Kind::Failed, "mount", EINVAL};
}

}  // namespace

ChildOutcome in_private_mount(const fs::path& folder, PrivateMount kind, const std::function<std::string()>& body,
                              const std::function<void()>& before_namespace, std::chrono::milliseconds bound) {
  return in_forked_child(
      [&] {
        if (before_namespace) before_namespace();
        return mount_privately(folder, kind);
      },
      body, bound);
}

bool remount_read_only(const fs::path& folder, bool read_only) {
  struct statvfs now {};
  if (::statvfs(folder.c_str(), &now) != 0) return false;
  // A remount sets these anew: dropping one that the mount had is refused in a user namespace (the kernel locks
  // them on mounts it copied from outside), and as root would change more than asked.
  unsigned long flags = MS_BIND | MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  if (now.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (now.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (now.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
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
