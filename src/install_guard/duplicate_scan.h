#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/tool_runner.h"
#include "webview/webview.h"

namespace tavrin {

// Another installed copy of the application bundle.
struct DuplicateCopy {
  std::filesystem::path path;  // canonical, without a leading "/System/Volumes/Data"
  bool on_disk_image = false;

  bool operator==(const DuplicateCopy&) const = default;
};

// The copies the guard found, shared by the guard thread, the banner and the commands. Readers get copies; the
// lock is held only while the list is copied, replaced or filtered.
class DuplicateCopyList {
 public:
  std::vector<DuplicateCopy> snapshot() const;
  void replace(std::vector<DuplicateCopy> copies);
  void remove_path(const std::filesystem::path& path);

 private:
  mutable std::mutex mutex_;
  std::vector<DuplicateCopy> copies_;
};

// The process-wide list: empty until the guard's one scan, then changed only by a successful eject.
extern DuplicateCopyList DUPLICATE_COPIES;

inline constexpr std::string_view kMdfindTool = "/usr/bin/mdfind";
inline constexpr std::string_view kDiskutilTool = "/usr/sbin/diskutil";
inline constexpr std::string_view kHdiutilTool = "/usr/bin/hdiutil";
// How long the index query is awaited; a later answer is worthless.
inline constexpr std::chrono::seconds kQueryTimeout{6};
// Largest Info.plist read from another copy; real ones are some kilobytes, the biggest a few hundred.
inline constexpr std::size_t kInfoPlistCap = 1024 * 1024;
// The disk-information query and the detach have no designed limit; these only keep a hung tool from holding
// the caller forever.
inline constexpr std::chrono::seconds kDiskInfoTimeout{10};
inline constexpr std::chrono::seconds kDetachTimeout{120};

// What the guard reaches outside the process. `system()` is the real one; tests swap in canned tools and files.
struct GuardHost {
  platform::ToolRunner* tools = nullptr;
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> canonical;  // error: the OS text
  std::function<Result<std::string>(const std::filesystem::path&)> read_file;
  std::function<std::vector<std::filesystem::path>()> running_copy_paths;

  static GuardHost system();
};

// The running bundle resolved to its canonical path; empty outside a bundle or when it cannot be resolved.
std::vector<std::filesystem::path> running_copy_paths();

// The query's lines: decoded (invalid UTF-8 replaced), split at line feeds, CR dropped, trimmed, blanks skipped.
std::vector<std::string> query_candidates(std::string_view output);

// Whether the bundle lies on a mounted volume that the disk tool reports as a disk image.
bool is_on_disk_image(const std::filesystem::path& bundle, platform::ToolRunner& tools);

// One full scan: index query, filters, de-duplication, path order, disk-image test. Never fails; a failure only
// drops candidates.
std::vector<DuplicateCopy> scan_for_duplicate_copies(const GuardHost& host);
std::vector<DuplicateCopy> scan_for_duplicate_copies();

// Whether this launch looks for other copies: not skipped by QZ_SKIP_INSTALL_CHECKS / QZ_STACK_ONLY (exactly "1"),
// and the running bundle sits in one of the two Applications folders.
bool install_checks_apply(const std::optional<std::filesystem::path>& bundle_root, const std::filesystem::path& home);

// Once, from the setup hook: starts the guard thread when install_checks_apply holds and returns at once.
// `app` must outlive the event loop (the thread posts its banner injection to it).
void start_install_checks(webview::App& app);

// The guard thread's body: scan, log the count, publish the list, try the banner in window "main".
void duplicate_check_thread(webview::App& app);

}  // namespace tavrin
