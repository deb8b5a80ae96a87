/*
 * Tests the pure path rules of the install guard. These sort a bundle path into an InstallLocation
 * kind, strip the data-volume prefix, recognise ignored folders, and decide from the bundle path
 * and two environment switches whether the install checks run. The table cases pin which rule
 * takes precedence and that names match whole path components.
 */
#include <gtest/gtest.h>

#include <optional>

#include "install_guard/duplicate_scan.h"
#include "install_guard/install_location.h"
#include "support/scoped_env.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Kind = InstallLocation::Kind;

// Names must match whole components, so DataX, VolumesX, DownloadsOld and meX fall through to
// Elsewhere. Only a bundle directly inside an Applications folder counts, and a trailing slash or
// the data-volume prefix makes no difference.
TEST(ClassifyInstallLocation, FirstMatchingRuleWins) {
  const fs::path home = "/Users/me";
  struct Case {
    const char* path;
    InstallLocation expected;
  };
  const std::vector<Case> cases = {
      {"/Applications/Tavrin.app", {Kind::SystemApplications, {}}},
      {"/Applications/Tavrin.app/", {Kind::SystemApplications, {}}},
      {"/System/Volumes/Data/Applications/Tavrin.app", {Kind::SystemApplications, {}}},
      {"/System/Volumes/DataX/Applications/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/Applications/Other.app", {Kind::Elsewhere, {}}},
      {"/Applications/Tools/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/private/var/folders/ab/AppTranslocation/1234/d/Tavrin.app", {Kind::Translocated, {}}},
      // Translocation is tested before the volume rule, the volume rule before the build folders.
      {"/Volumes/AppTranslocation/Tavrin.app", {Kind::Translocated, {}}},
      {"/Volumes/Tavrin 1.0/Tavrin.app", {Kind::MountedVolume, "/Volumes/Tavrin 1.0"}},
      {"/System/Volumes/Data/Volumes/Tavrin/Tavrin.app", {Kind::MountedVolume, "/Volumes/Tavrin"}},
      {"/Volumes/USB/target/Tavrin.app", {Kind::MountedVolume, "/Volumes/USB"}},
      {"/Volumes/Tavrin", {Kind::MountedVolume, "/Volumes/Tavrin"}},
      {"/Volumes", {Kind::Elsewhere, {}}},
      {"/VolumesX/Tavrin/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/Users/me/src/app/target/release/bundle/Tavrin.app", {Kind::BuildOutput, {}}},
      {"/Users/me/Library/Developer/Xcode/DerivedData/T-abc/Tavrin.app", {Kind::BuildOutput, {}}},
      {"/Users/me/Applications/cache.noindex/Tavrin.app", {Kind::BuildOutput, {}}},
      {"/Users/me/Applications/Tavrin.app", {Kind::UserApplications, {}}},
      {"/Users/me/Applications/Sub/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/Users/other/Applications/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/Users/me/Downloads/Tavrin.app", {Kind::UserFolder, "Downloads"}},
      {"/Users/me/Downloads", {Kind::UserFolder, "Downloads"}},
      {"/Users/me/Desktop/old/Tavrin.app", {Kind::UserFolder, "Desktop"}},
      {"/Users/me/Documents/Tavrin.app", {Kind::UserFolder, "Documents"}},
      {"/Users/me/DownloadsOld/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/Users/meX/Downloads/Tavrin.app", {Kind::Elsewhere, {}}},
      {"/opt/Tavrin.app", {Kind::Elsewhere, {}}},
  };
  // Each case names its path in the failure trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_install_location(c.path, home), c.expected);
  }
}

// With kNoHome the home-relative rules cannot match, so user Applications becomes Elsewhere while
// a mounted volume still classifies.
TEST(ClassifyInstallLocation, WithoutAHomeOnlyTheVolumeRulesApply) {
  EXPECT_EQ(classify_install_location("/Users/me/Applications/Tavrin.app", kNoHome).kind, Kind::Elsewhere);
  EXPECT_EQ(classify_install_location("/Volumes/T/Tavrin.app", kNoHome), (InstallLocation{Kind::MountedVolume, "/Volumes/T"}));
}

// Only a leading, whole-component prefix is stripped; the bare prefix becomes the root, and a
// relative path passes unchanged.
TEST(NormalizeInstallPath, DropsOnlyAWholeDataVolumePrefix) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"/System/Volumes/Data/Users/me/Tavrin.app", "/Users/me/Tavrin.app"},
      {"/System/Volumes/Data", "/"},
      {"/System/Volumes/Database/x", "/System/Volumes/Database/x"},
      {"/Users/me/System/Volumes/Data/x", "/Users/me/System/Volumes/Data/x"},
      {"relative/Tavrin.app", "relative/Tavrin.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_install_path(c.in), fs::path(c.out));
  }
}

// Matching is exact and case-sensitive per component, so Build, builds and git are not ignored.
// Any component ending in .noindex is ignored, even one named just .noindex, and invalid bytes
// elsewhere in the path do not stop the match.
TEST(IsIgnoredLocation, AnyComponentNamedOrEndingInNoindex) {
  struct Case {
    std::string path;
    bool ignored;
  };
  std::vector<Case> cases;
  for (const char* name : {".git", "build", ".Trash", "target", ".Trashes", "DerivedData", "node_modules",
                           ".MobileBackups", "AppTranslocation", "Backups.backupdb"})
    cases.push_back({std::string("/Users/me/") + name + "/Tavrin.app", true});
  const std::vector<Case> more = {
      {"/Users/me/Spotlight.noindex/Tavrin.app", true},
      {"/Users/me/.noindex/Tavrin.app", true},
      {"/Volumes/x/.Trashes/501/Tavrin.app", true},
      {"/Users/me/node_modules", true},
      {"/Users/me/\xFF\xFE/node_modules/Tavrin.app", true},
      {"/Users/me/Build/Tavrin.app", false},
      {"/Users/me/builds/Tavrin.app", false},
      {"/Users/me/x.noindexed/Tavrin.app", false},
      {"/Users/me/git/Tavrin.app", false},
      {"/Applications/Tavrin.app", false},
      {"/", false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_ignored_location(c.path), c.ignored);
  }
}

// Checks run only for a bundle in the system or user Applications folder. Either switch set to
// exactly "1" turns them off; other values, including a padded one, do nothing.
TEST(InstallChecksApply, OnlyFromAnApplicationsFolderAndNotSwitchedOff) {
  const fs::path home = "/Users/me";
  struct Case {
    const char* name;
    std::optional<std::string> skip;
    std::optional<std::string> stack_only;
    std::optional<fs::path> root;
    bool scans;
  };
  const std::vector<Case> cases = {
      {"system Applications", {}, {}, fs::path("/Applications/Tavrin.app"), true},
      {"user Applications", {}, {}, fs::path("/Users/me/Applications/Tavrin.app"), true},
      {"data-volume view of Applications", {}, {}, fs::path("/System/Volumes/Data/Applications/Tavrin.app"), true},
      {"no bundle", {}, {}, std::nullopt, false},
      {"disk image", {}, {}, fs::path("/Volumes/Tavrin/Tavrin.app"), false},
      {"Downloads", {}, {}, fs::path("/Users/me/Downloads/Tavrin.app"), false},
      {"build folder", {}, {}, fs::path("/Users/me/src/target/Tavrin.app"), false},
      {"translocated", {}, {}, fs::path("/private/var/AppTranslocation/x/d/Tavrin.app"), false},
      {"elsewhere", {}, {}, fs::path("/opt/Tavrin.app"), false},
      {"skip 1", "1", {}, fs::path("/Applications/Tavrin.app"), false},
      {"stack only 1", {}, "1", fs::path("/Applications/Tavrin.app"), false},
      {"skip true has no effect", "true", {}, fs::path("/Applications/Tavrin.app"), true},
      {"skip with blanks has no effect", " 1 ", {}, fs::path("/Applications/Tavrin.app"), true},
      {"stack only 0 has no effect", {}, "0", fs::path("/Applications/Tavrin.app"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv skip("QZ_SKIP_INSTALL_CHECKS", c.skip);
    testing::ScopedEnv stack_only("QZ_STACK_ONLY", c.stack_only);
    EXPECT_EQ(install_checks_apply(c.root, home), c.scans);
  }
}

}  // namespace
}  // namespace tavrin
