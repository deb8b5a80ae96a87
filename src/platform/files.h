#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

// Whole files of /proc only: unbounded and blocking, so never for a file a user can replace.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Lock and state files are small; anything larger is not one of ours.
inline constexpr size_t kStateFileCap = 64 * 1024;

// What a symbolic link in a file's own name (its last component) stands for; every caller says which it means.
//   Follow: a file in the user's own folders (settings store, zoom file, session copy, choice file, other copies'
//     bundles, config.json, key file). The user owns it, and a link is how people manage such files (dotfile
//     managers): a read goes through a link to a regular file, and a write keeps the link and replaces the file
//     it names. A link to anything else, or to nothing, is unreadable.
//   Refuse: a file the shell keeps as its own (locks and state in its run folder, the start-at-login entry). A
//     link there is none of ours: a read refuses it (a dangling one included), and a write replaces the name.
enum class FinalLink { Refuse, Follow };

// What a file with secrets gets when others may read it: narrowed to the owner (0600) through the open file.
enum class OwnerOnly { No, Tighten };

struct UserFileRules {
  size_t cap = kStateFileCap;
  OwnerOnly owner_only = OwnerOnly::No;
};

// Why a file was not read. Missing: nothing under that name.
// Unreadable: something is there but it is not a readable regular file within the cap; callers must not write
// over it as if it were absent.
struct UserFileError {
  enum class Kind { Missing, Unreadable };
  Kind kind = Kind::Unreadable;
  // "<call>: <message>", "not a regular file", "symbolic link", "symbolic link to nothing",
  // "file larger than N bytes"
  std::string text;
};

struct UserFileText {
  std::string bytes;
  // The permission bits before the file was narrowed to 0600; none when it was left as it was.
  std::optional<unsigned> narrowed_from;
};

// The one reader of small files that someone other than this process may have put in place (settings, zoom, key
// file, session copy, other copies' bundles, lock and state files): opened without blocking (a FIFO cannot stall
// the caller), a final link taken as `final_link` says, refused unless what is opened is a regular file, and
// never more than `cap` bytes read (a link to /dev/zero or a huge file costs nothing).
[[nodiscard]] std::expected<UserFileText, UserFileError> read_user_file(const std::filesystem::path& path,
                                                                        FinalLink final_link,
                                                                        const UserFileRules& rules = {});

// The same where only the error text matters.
[[nodiscard]] Result<std::string> read_state_file(const std::filesystem::path& path, FinalLink final_link,
                                                  size_t cap = kStateFileCap);

// The name that a write of `path` renames its content onto, and that a removal of the user's data removes.
// Refuse: `path` itself. Follow: the regular file at the end of the links in its name (a relative link read from
// the link's own folder); when the links end at nothing, a FIFO, a device or a folder they are no way to the
// user's data, and `path` itself is replaced as a file that cannot be read would be. When the links cannot be
// followed to their end (a folder that cannot be searched, a file system that answers with an error, more links
// than the kernel follows) the file at the end may hold the user's data: the OS error, "<message> (os error N)",
// and nothing may be written or removed in its stead.
[[nodiscard]] Result<std::filesystem::path> file_to_replace(const std::filesystem::path& path, FinalLink final_link);

// Writes `temp` and renames it onto `path`, so readers see the old or the new file. The temporary file is
// created afresh (a stale one is removed once) and never through a link, so a planted link cannot redirect
// the write; what is renamed is the regular file written here. Not flushed to disk: meant for state files
// that describe running processes, worthless after a crash.
[[nodiscard]] Status write_file_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view content);

// Writes a file readable by the current user only (mode 0600 from creation, unique temporary name beside the
// file replaced, fsync, rename), so a secret is never visible to others, not even for a moment. Flushed before
// the rename, so a crash leaves the old file or the new one, never an empty one. Which file is replaced:
// `file_to_replace`.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view content,
                                        FinalLink final_link);

// Replaces the file at `path` with `content` through a temporary file in the same folder and a rename, so a
// failed write never destroys the file being replaced. It keeps what a write in place keeps: a symbolic link is
// followed and its target replaced, and an existing file's permission bits carry over. The error is the OS error,
// "<message> (os error N)".
[[nodiscard]] Status replace_file_contents(const std::filesystem::path& path, std::string_view content);

enum class CreateError { Exists, Other };

// The instance-lock file opened (created when missing) read-write for its flock, without following a link and
// without blocking; NotRegular when the name holds anything but a regular file with a single link.
enum class LockFileError { NotRegular, Other };
[[nodiscard]] std::expected<UniqueFd, LockFileError> open_lock_file(const std::filesystem::path& path);

// An exclusive flock on a folder, tried until `patience` runs out; an empty fd when it could not be had.
UniqueFd lock_folder(const std::filesystem::path& dir, std::chrono::milliseconds patience);

// Up to `cap` bytes of an open file from its start; an error when it holds more.
[[nodiscard]] Result<std::string> read_fd_capped(int fd, size_t cap = kStateFileCap);

// Replaces the whole content of an open file.
[[nodiscard]] Status rewrite_fd(int fd, std::string_view content);

// Whether `path` names the very file open as `fd` (same device and inode).
bool names_open_file(const std::filesystem::path& path, int fd);

// Creates a new file exclusively (fails when it exists), close-on-exec, mode 0644.
[[nodiscard]] std::expected<UniqueFd, CreateError> create_exclusive(const std::filesystem::path& path);

// Non-blocking exclusive advisory lock on the whole file; false when another open file holds it.
bool try_lock_exclusive(int fd);

// Opens an existing file for reading, close-on-exec; an empty fd on failure.
UniqueFd open_for_read(const std::filesystem::path& path);

[[nodiscard]] Status write_all(int fd, std::string_view content);

void remove_file_quietly(const std::filesystem::path& path);

}  // namespace tavrin::platform
