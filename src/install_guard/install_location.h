#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view kBundleIdentifier = "com.pellisk.tavrin.cabrane";
inline constexpr std::string_view kBundleFolderName = "Tavrin.app";
// The home handed to the classification where only the volume matters.
inline constexpr std::string_view kNoHome = "/nonexistent-home";

// Where an application bundle lies. Only the two Applications folders and mounted volumes lead to any action.
struct InstallLocation {
  enum class Kind { SystemApplications, UserApplications, MountedVolume, Translocated, BuildOutput, UserFolder, Elsewhere };
  Kind kind = Kind::Elsewhere;
  // MountedVolume: the mount point ("/Volumes/<name>"); UserFolder: "Downloads", "Desktop" or "Documents".
  std::string detail;

  bool operator==(const InstallLocation&) const = default;
};

// Drops a leading "/System/Volumes/Data" (the data volume's firmlinked view of "/"); other paths are unchanged.
std::filesystem::path normalize_install_path(const std::filesystem::path& path);

// Whether `path` equals `base` or lies below it, comparing whole components.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

InstallLocation classify_install_location(const std::filesystem::path& bundle, const std::filesystem::path& home);

// Folders whose copies are never reported: trash, backups, version control, build and dependency trees, and
// anything the indexer was told to skip.
bool is_ignored_location(const std::filesystem::path& path);

}  // namespace tavrin
