#include "install_guard/duplicate_commands.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/os_error.h"
#include "common/text.h"
#include "install_guard/install_location.h"

namespace tavrin {
namespace fs = std::filesystem;

Result<std::string> list_duplicate_copies(const DuplicateCopyList& copies) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const DuplicateCopy& copy : copies.snapshot()) {
    if (!is_valid_utf8(copy.path.native())) return error("JSON error: path contains invalid UTF-8 characters");
    nlohmann::ordered_json row;
    row["path"] = copy.path.native();
    row["action"] = copy.on_disk_image ? "eject" : "trash";
    array.push_back(std::move(row));
  }
  return write_json(array);
}

void dismiss_duplicate_notice(std::atomic<bool>& dismissed) { dismissed.store(true); }

Result<std::string> trash_duplicate_copy(const std::string& path, const GuardHost& host, DuplicateCopyList& copies) {
  // The system reads a path up to its first NUL: resolving the rest would act on a path other than the one given.
  if (path.find('\0') != std::string::npos) return error(path + ": " + os_error_text(EINVAL));
  auto resolved = host.canonical(path);
  if (!resolved) return error(path + ": " + resolved.error());
  const fs::path target = *resolved;

  constexpr std::string_view kNotListed = "that copy is no longer listed";
  // Only what the banner offered: a page cannot point this at an arbitrary folder.
  const auto listed = copies.snapshot();
  if (std::ranges::none_of(listed, [&](const DuplicateCopy& copy) { return copy.path == target; }))
    return error(std::string(kNotListed));
  // And it must still be there now, as one of our bundles.
  const auto fresh = scan_for_duplicate_copies(host);
  const auto copy = std::ranges::find_if(fresh, [&](const DuplicateCopy& c) { return c.path == target; });
  if (copy == fresh.end()) return error(std::string(kNotListed));

  const auto running = host.running_copy_paths();
  if (std::ranges::find(running, copy->path) != running.end()) return error("refusing to touch the running copy");

  if (!copy->on_disk_image) return error("macOS only");

  const InstallLocation where = classify_install_location(copy->path, kNoHome);
  if (where.kind != InstallLocation::Kind::MountedVolume) return error("not on a volume");
  auto detached = host.tools->run(std::string(kHdiutilTool), {"detach", where.detail}, kDetachTimeout);
  if (!detached) return error(detached.error());
  if (detached->status.code != 0 || detached->status.signal != 0) return error("the disk image is busy");
  copies.remove_path(copy->path);
  return std::string("ejected");
}

Result<std::string> trash_duplicate_copy(const std::string& path) {
  return trash_duplicate_copy(path, GuardHost::system());
}

}  // namespace tavrin
