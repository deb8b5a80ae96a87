/*
 * Finds other installed copies of this app and records them for the banner and its commands. A
 * detached thread runs scan_for_duplicate_copies, stores the result in DUPLICATE_COPIES and then,
 * on the main thread, injects the banner into each view labelled "main". The scan asks mdfind for
 * bundles carrying our identifier, then filters and resolves the candidates. It also checks with
 * diskutil whether each copy lies on a disk image. Everything that touches the system goes through
 * GuardHost, whose tool runner, path resolver, file reader and running-copy lookup can each be
 * swapped.
 */
#include "install_guard/duplicate_scan.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/os_error.h"
#include "common/text.h"
#include "install_guard/duplicate_banner.h"
#include "install_guard/install_location.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tavrin {
namespace fs = std::filesystem;

DuplicateCopyList DUPLICATE_COPIES;

// Returns a copy made under the lock, so callers can iterate without holding it while another
// thread calls replace or remove_path.
std::vector<DuplicateCopy> DuplicateCopyList::snapshot() const {
  std::lock_guard lock(mutex_);
  return copies_;
}

void DuplicateCopyList::replace(std::vector<DuplicateCopy> copies) {
  std::lock_guard lock(mutex_);
  copies_ = std::move(copies);
}

void DuplicateCopyList::remove_path(const fs::path& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(copies_, [&](const DuplicateCopy& copy) { return copy.path == path; });
}

namespace {

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return error(os_error_text(ec));
  return resolved;
}

// The bundle's own name: the last non-empty component ("x/Tavrin.app/" names Tavrin.app too).
std::string last_component(const fs::path& path) {
  std::string last;
  // Example: "x/Tavrin.app/" iterates as "x", "Tavrin.app" and an empty part, so the result is
  // Tavrin.app; a root "/" is skipped.
  for (const fs::path& part : path)
    if (!part.empty() && part != "/") last = part.native();
  return last;
}

bool has_app_extension(const fs::path& path) {
  const std::string name = last_component(path);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

}  // namespace

GuardHost GuardHost::system() {
  GuardHost host;
  host.tools = &platform::system_tool_runner();
  host.canonical = canonical_path;
  host.read_file = [](const fs::path& path) -> Result<std::string> {
    // Property lists run to some hundred kilobytes at most. The copy is the user's: a link to its property list
    // is read through, a link to anything but a regular file is not.
    auto text =
        platform::read_user_file(path, platform::FinalLink::Follow, platform::UserFileRules{.cap = kInfoPlistCap});
    if (text) return std::move(text->bytes);
    // A missing file is an ordinary outcome and goes unlogged. Every failure still reaches the
    // caller, which skips that candidate.
    if (text.error().kind != platform::UserFileError::Kind::Missing)
      log_fmt("install guard: {} not read: {}", path.string(), text.error().text);
    return error(std::move(text.error().text));
  };
  host.running_copy_paths = [] { return tavrin::running_copy_paths(); };
  return host;
}

std::vector<fs::path> running_copy_paths() {
  auto root = running_bundle_root();
  // Yields at most one path, and an empty list when the bundle root is unknown or does not
  // resolve.
  if (!root) return {};
  auto resolved = canonical_path(*root);
  if (!resolved) return {};
  return {*resolved};
}

std::vector<std::string> query_candidates(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::string> lines;
  size_t start = 0;
  // `<=` lets the text after the last newline form a line; "a\n" yields "a" and then an empty
  // line, which is dropped. Example: "/A.app\r\n\n  /B.app " gives ["/A.app", "/B.app"].
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_on_disk_image(const fs::path& bundle, platform::ToolRunner& tools) {
  const InstallLocation where = classify_install_location(bundle, kNoHome);
  if (where.kind != InstallLocation::Kind::MountedVolume) return false;
  auto info = tools.run(std::string(kDiskutilTool), {"info", "-plist", where.detail}, kDiskInfoTimeout);
  // A tool that cannot run or exits with an error counts as not a disk image, so that copy is
  // offered for the Trash.
  if (!info || info->status.code != 0 || info->status.signal != 0) return false;
  const std::string text = utf8_lossy(info->stdout_bytes);
  constexpr std::string_view kKey = "<key>BusProtocol</key>";
  const auto at = text.find(kKey);
  if (at == std::string::npos) return false;
  std::string_view after = std::string_view(text).substr(at + kKey.size());
  after = trim_unicode_whitespace(after);  // only the leading side matters for the prefix test
  // Only the first BusProtocol key decides, and only when its value is the string "Disk Image".
  return after.starts_with("<string>Disk Image</string>");
}

std::vector<DuplicateCopy> scan_for_duplicate_copies(const GuardHost& host) {
  // The query: "mdfind" by bundle identifier. Not runnable, too slow or failing: no candidates.
  std::vector<std::string> candidates;
  const std::string query = "kMDItemCFBundleIdentifier == '" + std::string(kBundleIdentifier) + "'";
  if (auto found = host.tools->run(std::string(kMdfindTool), {query}, kQueryTimeout);
      found && found->status.code == 0 && found->status.signal == 0)
    candidates = query_candidates(found->stdout_bytes);

  std::vector<fs::path> self;
  for (const fs::path& path : host.running_copy_paths()) self.push_back(normalize_install_path(path));

  std::vector<fs::path> accepted;
  for (const std::string& candidate : candidates) {
    const fs::path path = normalize_install_path(candidate);
    // Cheap tests on the path as reported come before resolving it.
    if (is_ignored_location(path) || !has_app_extension(path)) continue;
    auto resolved = host.canonical(path);
    if (!resolved) continue;
    const fs::path real = normalize_install_path(*resolved);
    // Repeated on the resolved path, since a link can lead into an ignored location.
    if (is_ignored_location(real)) continue;
    // The running copy matches only after the same normalisation, which is why `self` is
    // normalised above.
    if (std::ranges::find(self, real) != self.end()) continue;
    // Another product's bundle does not carry our identifier; XML and binary property lists both hold it verbatim.
    auto plist = host.read_file(real / "Contents" / "Info.plist");
    if (!plist || plist->find(kBundleIdentifier) == std::string::npos) continue;
    // Two candidates that resolve to the same bundle are kept once.
    if (std::ranges::find(accepted, real) != accepted.end()) continue;
    accepted.push_back(real);
  }
  // Sorting makes the list's order independent of the order mdfind reports.
  std::ranges::sort(accepted);

  std::vector<DuplicateCopy> copies;
  for (fs::path& path : accepted) {
    // One diskutil run per accepted copy, made after filtering so rejected candidates cost no tool
    // call.
    const bool on_image = is_on_disk_image(path, *host.tools);
    copies.push_back({std::move(path), on_image});
  }
  return copies;
}

std::vector<DuplicateCopy> scan_for_duplicate_copies() { return scan_for_duplicate_copies(GuardHost::system()); }

bool install_checks_apply(const std::optional<fs::path>& bundle_root, const fs::path& home) {
  // Exactly "1": these are switches set by scripts, not user text, so nothing is trimmed.
  for (const char* name : {"QZ_SKIP_INSTALL_CHECKS", "QZ_STACK_ONLY"}) {
    const char* value = std::getenv(name);
    if (value && std::string_view(value) == "1") return false;
  }
  // With no known bundle root, or a location outside the system or user Applications folder, the
  // checks are off.
  if (!bundle_root) return false;
  const auto kind = classify_install_location(*bundle_root, home).kind;
  return kind == InstallLocation::Kind::SystemApplications || kind == InstallLocation::Kind::UserApplications;
}

void start_install_checks(webview::App& app) {
  const fs::path home = platform::home_dir().value_or(fs::path(kNoHome));
  if (!install_checks_apply(running_bundle_root(), home)) return;
  try {
    // The thread holds `app` by reference, so the App must outlive both the scan and the
    // main-thread task it posts.
    std::thread([&app] { duplicate_check_thread(app); }).detach();
  } catch (const std::system_error& e) {
    // Without the thread there is simply no banner this run.
    log_fmt("install guard: cannot start its thread: {}", e.what());
  }
}

void duplicate_check_thread(webview::App& app) {
  std::vector<DuplicateCopy> copies = scan_for_duplicate_copies();
  log_fmt("install guard: {} other copy(ies) found", copies.size());
  // The list is replaced before the banner task is posted, so the views read the new copies.
  DUPLICATE_COPIES.replace(std::move(copies));
  // Web views are only touched on the main thread.
  app.run_on_main([&app] {
    // Every window labelled "main" is tried, and inject_duplicate_banner itself skips views not
    // showing the engine's UI.
    for (webview::Webview* view : app.webviews())
      if (view->window_label() == "main") inject_duplicate_banner(*view);
  });
}

}  // namespace tavrin
