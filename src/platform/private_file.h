#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/files.h"

namespace tavrin::auth {

// A file that holds secrets (the engine's session mirror), put in place so that readers see the old content or
// the new content, never part of it, and so that no other user can open it at any moment:
//   the folder and its ancestors are created; the temporary file "<name>.<pid>.tmp" beside the target is created
//   owner-only (0600, O_EXCL, never through a symlink; a stale one of that name is removed once); the bytes are
//   written and flushed to disk; the temporary file is renamed over the target. A rename refused for lack of
//   permission (another program holding the target) is retried after 10, 20, 40, 80, 160 and then 250 ms
//   waits until 5 seconds have passed since the file was closed; then, or on any other rename error, the
//   temporary file is removed and the rename's error returned.
// Writes of one target from this process run one at a time (they share the temporary name), so the target is
// always a whole version and no writer removes another's live temporary file.
// With FinalLink::Follow a link in the target's name to a regular file stays, and that file is the one replaced,
// with the temporary file beside it (`platform::file_to_replace`); writes of it through any name share one lock.
// A link that cannot be followed to its end fails the write and stays.
// Errors are the OS error of the failing step, "<message> (os error N)".
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                        platform::FinalLink final_link);

// The steps the rename loop waits on, replaced by tests to run the retry schedule in virtual time.
struct RenameSteps {
  // 0 on success, else the errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
[[nodiscard]] RenameSteps system_rename_steps();
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                        platform::FinalLink final_link, const RenameSteps& steps);

// "<file name>.<pid>.tmp" in the target's folder: one name per process and target.
[[nodiscard]] std::filesystem::path private_temp_path(const std::filesystem::path& path, long pid);

// The wait after `previous` (none before the first retry): doubling from 10 ms, capped at 250 ms.
[[nodiscard]] std::chrono::milliseconds next_rename_delay(std::optional<std::chrono::milliseconds> previous);
inline constexpr std::chrono::seconds kRenameWindow{5};

// Whether a rename error is worth waiting out: permission refused, as while another program holds the target.
[[nodiscard]] bool rename_error_is_retryable(int err);

// The Windows build tightens the file with icacls instead of a creation mode; its arguments are built here.
// The principal is "DOMAIN\user" or "user" from USERDOMAIN and USERNAME (trimmed; an absent, non-UTF-8 or
// blank domain is left out); without a usable user name there is no principal and icacls is not run.
[[nodiscard]] std::optional<std::string> acl_principal(std::optional<std::string_view> user_domain,
                                                       std::optional<std::string_view> user_name);
[[nodiscard]] std::vector<std::string> icacls_arguments(const std::string& path, const std::string& principal);

}  // namespace tavrin::auth
