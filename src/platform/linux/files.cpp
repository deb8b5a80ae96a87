#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "common/os_error.h"
#include "common/uuid.h"
#include "platform/linux/sys_error.h"

namespace tavrin::platform {
namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::errno_error("open");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::errno_error("read");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_fd_capped(int fd, size_t cap) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::errno_error("read");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return error("file larger than " + std::to_string(cap) + " bytes");
  }
  return out;
}

std::expected<UserFileText, UserFileError> read_user_file(const fs::path& path, FinalLink final_link,
                                                          const UserFileRules& rules) {
  auto unreadable = [](std::string text) {
    return std::unexpected(UserFileError{UserFileError::Kind::Unreadable, std::move(text)});
  };
  auto missing = [](int err) {
    return std::unexpected(UserFileError{UserFileError::Kind::Missing, sys::errno_text("open", err)});
  };
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (final_link == FinalLink::Refuse) {
    flags |= O_NOFOLLOW;
  } else if (struct stat named {}; ::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    // Looked at before the open: opening some devices does something (a tape rewinds), and none is a file of ours.
    return unreadable("not a regular file");
  }
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      // A link that leads nowhere is still something the user put there: not to be taken for an absent file.
      struct stat st {};
      if (final_link == FinalLink::Follow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return unreadable("symbolic link to nothing");
      return missing(err);
    }
    // O_NOFOLLOW answers ELOOP for any link, dangling or not.
    if (err == ELOOP && final_link == FinalLink::Refuse) return unreadable("symbolic link");
    return unreadable(sys::errno_text("open", err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(sys::errno_text("fstat", errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > rules.cap)
    return unreadable("file larger than " + std::to_string(rules.cap) + " bytes");
  auto bytes = read_fd_capped(fd.get(), rules.cap);
  if (!bytes) return unreadable(std::move(bytes.error()));
  UserFileText text{std::move(*bytes), std::nullopt};
  if (rules.owner_only == OwnerOnly::Tighten && (st.st_mode & 077) != 0) {
    // Through the open file, so the bits change on what was read (a link's target) and not on whatever the name
    // holds by now.
    if (::fchmod(fd.get(), 0600) == 0) text.narrowed_from = static_cast<unsigned>(st.st_mode & 07777);
  }
  return text;
}

Result<std::string> read_state_file(const fs::path& path, FinalLink final_link, size_t cap) {
  auto text = read_user_file(path, final_link, UserFileRules{.cap = cap});
  if (!text) return error(std::move(text.error().text));
  return std::move(text->bytes);
}

namespace {

// The file a write to `path` lands in: a symbolic link is followed (relative targets from the link's folder) up
// to the kernel's own limit of 40 links, so the link stays and its target gets the content.
Result<fs::path> resolve_links(fs::path path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // a new file, or a dangling link's target
      return std::unexpected(os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(os_error_text(ELOOP));
}

}  // namespace

Result<fs::path> file_to_replace(const fs::path& path, FinalLink final_link) {
  if (final_link == FinalLink::Refuse) return path;
  const fs::path target = TRY(resolve_links(path));
  struct stat st {};
  // lstat: what the links end at must itself be the regular file, not one more link that appeared since.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return std::unexpected(os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return path;
  return target;
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::errno_error("write");
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

enum class Sync { Flush, NoFlush };


Status write_and_rename(UniqueFd fd, const fs::path& temp, const fs::path& path, std::string_view content, Sync sync) {
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (sync == Sync::Flush && ::fsync(fd.get()) != 0) return sys::errno_error("fsync");
  // A failed close can mean a failed write: the file must not replace a good one then.
  if (::close(fd.release()) != 0) return sys::errno_error("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return sys::errno_error("rename");
  return {};
}

}  // namespace

Status write_file_via(const fs::path& path, const fs::path& temp, std::string_view content) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(temp.c_str(), kFlags, 0644));
  if (!fd && errno == EEXIST) {
    // Left by a write that died, or planted: removing the name never touches what a link points to. A
    // folder in the way stays, and is reported as what it is.
    if (::unlink(temp.c_str()) != 0) return sys::errno_error("open", errno == EISDIR ? EISDIR : EEXIST);
    fd = UniqueFd(::open(temp.c_str(), kFlags, 0644));
  }
  if (!fd) return sys::errno_error("open");
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return sys::errno_error("fstat");
  if (auto done = write_all(fd.get(), content); !done) {
    ::unlink(temp.c_str());
    return done;
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return sys::errno_error("close", err);
  }
  // What goes into place must still be the regular file written above, not something swapped in since.
  struct stat named {};
  if (::lstat(temp.c_str(), &named) != 0) return sys::errno_error("lstat");
  if (!S_ISREG(named.st_mode) || named.st_dev != written.st_dev || named.st_ino != written.st_ino)
    return error("rename: " + temp.string() + " was replaced while being written");
  if (::rename(temp.c_str(), path.c_str()) != 0) return sys::errno_error("rename");
  return {};
}

Status write_private_file(const fs::path& path, std::string_view content, FinalLink final_link) {
  const fs::path target = TRY(file_to_replace(path, final_link));
  // Beside the file replaced: a rename cannot cross file systems, and a link's target may be on another.
  fs::path temp = target;
  temp += "." + new_uuid_v4() + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sys::errno_error("open");
  auto result = write_and_rename(std::move(fd), temp, target, content, Sync::Flush);
  if (!result) ::unlink(temp.c_str());
  return result;
}

Status replace_file_contents(const fs::path& requested, std::string_view content) {
  auto os_error = [](int err) { return std::unexpected(os_error_text(err)); };
  const fs::path path = TRY(resolve_links(requested));
  // An existing file keeps its permission bits, as a write in place would; the temporary starts private and gets
  // them before the rename. A new file gets what creating it would give (0666 less the umask).
  std::optional<mode_t> kept_mode;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    // A file the user may not write stays as it is, as it would for a write in place.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
    kept_mode = st.st_mode & 07777;
  }
  fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + new_uuid_v4() + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kept_mode ? 0600 : 0666));
  if (!fd) return os_error(errno);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return os_error(err);
  };
  if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) return fail(errno);
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<UniqueFd, LockFileError> open_lock_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno == ELOOP ? LockFileError::NotRegular : LockFileError::Other);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(LockFileError::Other);
  // A FIFO, device or socket is no lock file, and a second link would let the write land elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(LockFileError::NotRegular);
  return fd;
}

UniqueFd lock_folder(const fs::path& dir, std::chrono::milliseconds patience) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EINTR && errno != EWOULDBLOCK) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    ::usleep(2000);
  }
}

Status rewrite_fd(int fd, std::string_view content) {
  if (::ftruncate(fd, 0) != 0) return sys::errno_error("ftruncate");
  for (off_t at = 0; !content.empty();) {
    ssize_t n = ::pwrite(fd, content.data(), content.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::errno_error("write");
    content.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

bool names_open_file(const fs::path& path, int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::expected<UniqueFd, CreateError> create_exclusive(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd) return fd;
  return std::unexpected(errno == EEXIST ? CreateError::Exists : CreateError::Other);
}

bool try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

UniqueFd open_for_read(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace tavrin::platform
