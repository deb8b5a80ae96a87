/*
 * Decides where an application bundle lies and which folders' copies are ignored, comparing paths
 * by whole components rather than as text. split_below is the shared step: it walks the base's
 * components against the path's, skipping the empty ones a trailing separator leaves, and can hand
 * back what remains below the base. same_path, path_is_within and normalize_install_path are all
 * built on it. classify_install_location first drops the data-volume prefix and then tries each
 * kind in a fixed order, so the first match wins.
 */
#include "install_guard/install_location.h"

#include <array>

#include "common/text.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// Components as text; the empty element a trailing separator leaves is not a component.
template <class F>
bool any_component(const fs::path& path, F test) {
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    if (test(utf8_lossy(part.native()))) return true;
  }
  return false;
}

// The components of `path` after `base`, when `path` lies within `base`.
bool split_below(const fs::path& path, const fs::path& base, fs::path* rest) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // "base/" names the same folder as "base"
    while (p != path.end() && p->empty()) ++p;
    // Example: path "/Volumes/Disk/Tavrin.app" against base "/Volumes" matches "/" and "Volumes",
    // and rest becomes "Disk/Tavrin.app"; "/Volumesx" fails here because whole components are
    // compared.
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  if (rest) {
    *rest = fs::path();
    for (; p != path.end(); ++p)
      if (!p->empty()) *rest /= *p;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
  fs::path rest;
  // Equal only when nothing is left below `b`, so "/Applications/Tavrin.app/" equals
  // "/Applications/Tavrin.app".
  return split_below(a, b, &rest) && rest.empty();
}

}  // namespace

fs::path normalize_install_path(const fs::path& path) {
  fs::path rest;
  // "/System/Volumes/Data/Applications/Tavrin.app" becomes "/Applications/Tavrin.app".
  if (!split_below(path, "/System/Volumes/Data", &rest)) return path;
  return fs::path("/") / rest;
}

bool path_is_within(const fs::path& path, const fs::path& base) { return split_below(path, base, nullptr); }

InstallLocation classify_install_location(const fs::path& bundle, const fs::path& home) {
  using Kind = InstallLocation::Kind;
  const fs::path path = normalize_install_path(bundle);
  if (same_path(path, fs::path("/Applications") / kBundleFolderName)) return {Kind::SystemApplications, {}};
  if (any_component(path, [](const std::string& c) { return c == "AppTranslocation"; })) return {Kind::Translocated, {}};
  fs::path below_volumes;
  // A bundle at "/Volumes/Disk/Tavrin.app" gives detail "/Volumes/Disk"; the path "/Volumes"
  // itself leaves nothing below and falls through. The volume test runs before the build-output
  // test, so a "target" folder on a mounted volume is reported as MountedVolume.
  if (split_below(path, "/Volumes", &below_volumes) && !below_volumes.empty())
    return {Kind::MountedVolume, (fs::path("/Volumes") / *below_volumes.begin()).string()};
  if (any_component(path, [](const std::string& c) {
        return c == "DerivedData" || c == "target" || c.ends_with(".noindex");
      }))
    return {Kind::BuildOutput, {}};
  // Only the bundle directly in the home's Applications folder counts; a deeper copy there falls
  // through to Elsewhere.
  if (same_path(path, home / "Applications" / kBundleFolderName)) return {Kind::UserApplications, {}};
  // Any depth below the folder matches.
  for (const char* folder : {"Downloads", "Desktop", "Documents"})
    if (path_is_within(path, home / folder)) return {Kind::UserFolder, folder};
  return {Kind::Elsewhere, {}};
}

bool is_ignored_location(const fs::path& path) {
  static constexpr std::array<std::string_view, 10> kIgnored = {
      ".git",   "build",          ".Trash",           "target",          ".Trashes",
      "DerivedData", "node_modules", ".MobileBackups", "AppTranslocation", "Backups.backupdb"};
  return any_component(path, [](const std::string& c) {
    for (std::string_view name : kIgnored)
      if (c == name) return true;
    // Names match exactly and are case-sensitive.
    return c.ends_with(".noindex");
  });
}

}  // namespace tavrin
