#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Writes `temp` (created or truncated) and renames it onto `path`, so readers see the old or the new file.
// Not flushed to disk: meant for state files that describe running processes, worthless after a crash.
[[nodiscard]] Status write_file_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view content);

// Writes a file readable by the current user only (mode 0600 from creation, unique temporary name, fsync,
// rename), so a secret is never visible to others, not even for a moment. Flushed before the rename, so a
// crash leaves the old file or the new one, never an empty one.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file at `path` with `content` through a temporary file in the same folder and a rename, so a
// failed write never destroys the file being replaced. It keeps what a write in place keeps: a symbolic link is
// followed and its target replaced, and an existing file's permission bits carry over. The error is the OS error,
// "<message> (os error N)".
[[nodiscard]] Status replace_file_contents(const std::filesystem::path& path, std::string_view content);

enum class CreateError { Exists, Other };

// Creates a new file exclusively (fails when it exists), close-on-exec, mode 0644.
[[nodiscard]] std::expected<UniqueFd, CreateError> create_exclusive(const std::filesystem::path& path);

// Non-blocking exclusive advisory lock on the whole file; false when another open file holds it.
bool try_lock_exclusive(int fd);

// Opens an existing file for reading, close-on-exec; an empty fd on failure.
UniqueFd open_for_read(const std::filesystem::path& path);

[[nodiscard]] Status write_all(int fd, std::string_view content);

void remove_file_quietly(const std::filesystem::path& path);

}  // namespace tavrin::platform
