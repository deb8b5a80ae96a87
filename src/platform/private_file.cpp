/*
 * Holds the pure helpers of write_private_file: the temporary file's name, the rename loop's retry
 * delays, which rename errors are retried, and the icacls principal and arguments for the Windows
 * build.
 */
#include "platform/private_file.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace tavrin::auth {

// The suffix is appended to the whole path, so /a/s.json with pid 42 becomes /a/s.json.42.tmp in
// the same folder.
std::filesystem::path private_temp_path(const std::filesystem::path& path, long pid) {
  std::filesystem::path temp = path;
  temp += "." + std::to_string(pid) + ".tmp";
  return temp;
}

std::chrono::milliseconds next_rename_delay(std::optional<std::chrono::milliseconds> previous) {
  using std::chrono::milliseconds;
  if (!previous) return milliseconds(10);
  // After 160 ms, doubling gives 320, which std::min cuts to 250; every later call stays at 250.
  return std::min(*previous * 2, milliseconds(250));
}

bool rename_error_is_retryable(int err) { return err == EACCES || err == EPERM; }

std::optional<std::string> acl_principal(std::optional<std::string_view> user_domain,
                                         std::optional<std::string_view> user_name) {
  auto usable = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    const std::string_view trimmed = trim_unicode_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto user = usable(user_name);
  if (!user) return std::nullopt;
  if (auto domain = usable(user_domain)) return *domain + "\\" + *user;
  return user;
}

std::vector<std::string> icacls_arguments(const std::string& path, const std::string& principal) {
  // /inheritance:r drops inherited entries, and /grant:r replaces the principal's explicit grants
  // with F, full access.
  return {path, "/inheritance:r", "/grant:r", principal + ":F"};
}

}  // namespace tavrin::auth
