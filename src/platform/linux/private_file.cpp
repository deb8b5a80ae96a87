// The Linux side of the private file writer: access is settled at creation by the file mode, so the file is
// never readable by others, not even between creation and a later permission change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "platform/unique_fd.h"

namespace tavrin::auth {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::unexpected<std::string> os_error(int err) { return std::unexpected(os_error_text(err)); }

UniqueFd create_owner_only(const fs::path& temp) {
  // O_EXCL with O_CREAT never follows a symlink at the name, and O_NOFOLLOW says so twice.
  return UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The umask can only take bits away from 0600; the explicit mode and the check make sure that what stands
// is exactly owner read and write, on a regular file of our own.
Status make_owner_only(int fd) {
  if (::fchmod(fd, 0600) != 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) return os_error(EPERM);
  return {};
}

Status write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One lock per target, held for a whole write. Every write of a target from this process uses the same temporary
// name, so two unserialized writers would truncate, rename or remove each other's live file. Entries live only
// while a writer holds or waits for them.
class TargetLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& key) {
    std::lock_guard guard(mutex_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[key];
    auto held = slot.lock();
    if (!held) slot = held = std::make_shared<std::mutex>();
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

// The same file under another spelling ("a/../x", a relative path, a linked folder) must share the lock. The
// name is the file's own, not a link's: a write through a link and one straight to its target write one file.
std::string target_key(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return fs::absolute(path, ec).lexically_normal().string();
  return (folder / path.filename()).string();
}

Status write_serialized(const fs::path& path, std::string_view bytes, const RenameSteps& steps);

}  // namespace

RenameSteps system_rename_steps() {
  return {[](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
          [] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
}

Status write_private_file(const fs::path& path, std::string_view bytes, platform::FinalLink final_link) {
  return write_private_file(path, bytes, final_link, system_rename_steps());
}

Status write_private_file(const fs::path& path, std::string_view bytes, platform::FinalLink final_link,
                          const RenameSteps& steps) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  // What is written, locked and renamed onto is the file itself; a link in its name stays as it is.
  const fs::path target = TRY(platform::file_to_replace(path, final_link));
  const auto target_lock = target_locks().lock_for(target_key(target));
  std::lock_guard serialized(*target_lock);
  return write_serialized(target, bytes, steps);
}

namespace {

Status write_serialized(const fs::path& path, std::string_view bytes, const RenameSteps& steps) {
  const fs::path temp = private_temp_path(path, static_cast<long>(::getpid()));

  UniqueFd fd = create_owner_only(temp);
  if (!fd && errno == EEXIST) {
    // No live writer of this process holds the name (writes of a target are serialized), so it was left by an
    // earlier write that failed, by a process of the same id that is gone, or planted: removed (a symlink itself,
    // never its target) and created afresh, once.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    fd = create_owner_only(temp);
  }
  if (!fd) return os_error(errno);
  if (auto restricted = make_owner_only(fd.get()); !restricted) {
    fd.reset();
    ::unlink(temp.c_str());
    return restricted;
  }

  // A failed write or flush leaves the temporary file; the next write of this target removes it.
  TRY_STATUS(write_all_bytes(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return os_error(errno);
  fd.reset();

  const auto window_start = steps.now();
  std::optional<std::chrono::milliseconds> delay;
  for (;;) {
    const int err = steps.rename(temp, path);
    if (err == 0) return {};
    if (!rename_error_is_retryable(err) || steps.now() - window_start >= kRenameWindow) {
      ::unlink(temp.c_str());
      return os_error(err);
    }
    delay = next_rename_delay(delay);
    steps.sleep(*delay);
  }
}

}  // namespace

}  // namespace tavrin::auth
