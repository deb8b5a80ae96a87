/*
 * Tests how the duplicate scan turns index output into a sorted list of other copies of this
 * bundle. query_candidates splits raw mdfind output. scan_for_duplicate_copies asks the index
 * through the host's ToolRunner, resolves and filters each candidate, reads its Info.plist, drops
 * the running copy, and asks diskutil only about copies under /Volumes. The fixture runs the scan
 * on real temporary bundles, using the system host with a FakeTools index. One test runs the scan
 * in a forked child with reduced file rights, to see hostile plists dropped, memory kept bounded
 * and each bad file named in the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "install_guard/duplicate_scan.h"
#include "install_guard/fake_tools.h"
#include "support/forked_child.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::exited;
using testing::FakeTools;
using testing::kMdfindLine;
using testing::kOurPlist;

// Lines are trimmed of spaces, tabs and carriage returns, blank lines vanish and input order is
// kept; an invalid byte is replaced instead of dropping its line.
TEST(QueryCandidates, LinesTrimmedWithoutBlanksInOrder) {
  EXPECT_EQ(query_candidates("/b/Tavrin.app\r\n\n  /a/Tavrin.app  \n\t\n/c/T\xFF.app"),
            (std::vector<std::string>{"/b/Tavrin.app", "/a/Tavrin.app", "/c/T\xEF\xBF\xBD.app"}));
  // Empty or all-blank output yields no candidates.
  EXPECT_TRUE(query_candidates("").empty());
  EXPECT_TRUE(query_candidates("\n\r\n   \n").empty());
}

// Real bundles in a temporary folder, found by a canned index query.
class DuplicateScanTest : public ::testing::Test {
 protected:
  // Canonical because the scan reports resolved paths; prefix stripping and comparisons here use
  // the same form.
  fs::path root() const { return fs::canonical(dir_.path()); }

  // Writes the bundle's Info.plist, creating folders as needed; by default it carries the
  // identifier the scan looks for.
  void bundle(const std::string& relative, const std::string& plist = kOurPlist) {
    dir_.write(relative + "/Contents/Info.plist", plist);
  }

  // The query prints `lines`, where "{}" stands for the temporary folder.
  void query_prints(const std::vector<std::string>& lines) {
    std::string out;
    for (std::string line : lines) {
      // Only the first "{}" in a line is replaced.
      if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, root().string());
      out += line + "\n";
    }
    // Installed as the answer to the exact index command line, replacing any earlier answer.
    tools_.answers[kMdfindLine] = exited(0, out);
  }

  // Scans with the system's resolution and file reads but canned tools and running copies. It
  // returns the found paths relative to the temporary folder and expects none of them to be on a
  // disk image.
  std::vector<std::string> scan(std::vector<fs::path> running = {}) {
    GuardHost host = GuardHost::system();
    host.tools = &tools_;
    host.running_copy_paths = [running] { return running; };
    std::vector<std::string> found;
    for (const DuplicateCopy& copy : scan_for_duplicate_copies(host)) {
      EXPECT_FALSE(copy.on_disk_image) << copy.path;
      const std::string path = copy.path.string();
      const std::string prefix = root().string() + "/";
      // A path outside the temporary folder is kept whole.
      found.push_back(path.starts_with(prefix) ? path.substr(prefix.size()) : path);
    }
    return found;
  }

  testing::TempDir dir_;
  FakeTools tools_;
};

// Exactly one mdfind call, with the identifier query passed as a single argument and a six-second
// timeout.
TEST_F(DuplicateScanTest, AsksTheIndexForOurIdentifierWithinSixSeconds) {
  query_prints({});
  EXPECT_TRUE(scan().empty());
  ASSERT_EQ(tools_.calls.size(), 1u);
  EXPECT_EQ(tools_.calls[0].tool, "/usr/bin/mdfind");
  EXPECT_EQ(tools_.calls[0].args, (std::vector<std::string>{"kMDItemCFBundleIdentifier == 'com.pellisk.tavrin.cabrane'"}));
  EXPECT_EQ(tools_.calls[0].timeout, std::chrono::seconds(6));
}

// Of all the candidates, only a/, binary/, m/ and z/ survive, in sorted order. Ignored folders,
// names without .app, foreign or missing plists, missing bundles and links into ignored folders
// drop out, and entries with the same resolved path merge.
TEST_F(DuplicateScanTest, FiltersDeduplicatesAndSortsTheQueryOutput) {
  bundle("z/Tavrin.app");
  bundle("a/Tavrin.app");
  bundle("m/Tavrin Copy.app");
  for (const char* folder : {"node_modules", ".Trash", "build", "DerivedData", "cache.noindex", "target", ".git"})
    bundle(std::string(folder) + "/Tavrin.app");
  bundle("plain/Tavrin");                                  // no ".app"
  bundle("foreign/Other.app", "<string>com.example.other</string>");
  fs::create_directories(dir_ / "noplist/Tavrin.app");     // no Info.plist
  // Binary plist bytes that still contain the identifier are accepted, so the identifier match
  // does not depend on the XML form.
  bundle("binary/Tavrin.app", std::string("bplist00\x01\x02", 10) + "com.pellisk.tavrin.cabrane" + std::string("\x00\xFF", 2));
  // Reached only through Sneaky.app, so dropping it shows the folder filter applies to the
  // resolved path.
  bundle("hidden/node_modules/real/Tavrin.app");
  fs::create_directories(dir_ / "links");
  fs::create_directory_symlink(dir_ / "hidden/node_modules/real/Tavrin.app", dir_ / "links/Sneaky.app");
  // Resolves to a/, which is already found, so it merges into that entry.
  fs::create_directory_symlink(dir_ / "a/Tavrin.app", dir_ / "links/Alias.app");

  query_prints({
      "{}/z/Tavrin.app",
      "/System/Volumes/Data{}/a/Tavrin.app",  // the same bundle twice, with and without the data-volume prefix
      "{}/a/Tavrin.app",
      "  {}/m/Tavrin Copy.app\r",
      "{}/node_modules/Tavrin.app",
      "{}/.Trash/Tavrin.app",
      "{}/build/Tavrin.app",
      "{}/DerivedData/Tavrin.app",
      "{}/cache.noindex/Tavrin.app",
      "{}/target/Tavrin.app",
      "{}/.git/Tavrin.app",
      "{}/plain/Tavrin",
      "{}/foreign/Other.app",
      "{}/noplist/Tavrin.app",
      "{}/missing/Tavrin.app",
      "{}/binary/Tavrin.app",
      "{}/links/Sneaky.app",   // resolves into node_modules
      "{}/links/Alias.app",    // resolves to a bundle already listed
      "",
  });
  EXPECT_EQ(scan(), (std::vector<std::string>{"a/Tavrin.app", "binary/Tavrin.app", "m/Tavrin Copy.app", "z/Tavrin.app"}));
  // Only the index was asked: none of these lies on a volume.
  EXPECT_EQ(tools_.tools_called(), (std::vector<std::string>{"/usr/bin/mdfind"}));
}

// Running copies are compared after resolution and data-volume normalisation.
TEST_F(DuplicateScanTest, TheRunningCopyIsNeverListed) {
  bundle("Applications/Tavrin.app");
  bundle("Downloads/Tavrin.app");
  query_prints({"{}/Applications/Tavrin.app", "{}/Downloads/Tavrin.app"});
  // Excluding the running Applications copy leaves only the Downloads one.
  EXPECT_EQ(scan({root() / "Applications/Tavrin.app"}), (std::vector<std::string>{"Downloads/Tavrin.app"}));
  // The running copy as the data volume names it is the same copy.
  EXPECT_EQ(scan({"/System/Volumes/Data" / root().relative_path() / "Downloads/Tavrin.app"}),
            (std::vector<std::string>{"Applications/Tavrin.app"}));
}

// Every failing query outcome, even one that printed a valid listing, yields no candidates; the
// last check shows the bundle is found once the query succeeds.
TEST_F(DuplicateScanTest, AFailedQueryMeansNoCandidates) {
  bundle("a/Tavrin.app");
  const std::string listing = root().string() + "/a/Tavrin.app\n";
  struct Case {
    const char* name;
    std::optional<Result<platform::ToolOutput>> answer;  // absent: the tool is not installed
  };
  const std::vector<Case> cases = {
      {"not installed", std::nullopt},
      {"timed out", Result<platform::ToolOutput>(error("timed out after 6000 ms"))},
      {"non-zero exit", Result<platform::ToolOutput>(exited(1, listing))},
      {"killed", Result<platform::ToolOutput>(platform::ToolOutput{{137, 9}, listing})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the answers makes the index look uninstalled unless the case supplies one.
    tools_.answers.clear();
    if (c.answer) tools_.answers[kMdfindLine] = *c.answer;
    EXPECT_TRUE(scan().empty());
  }
  query_prints({"{}/a/Tavrin.app"});
  EXPECT_EQ(scan(), (std::vector<std::string>{"a/Tavrin.app"}));
}

// Another copy's Info.plist replaced by what a hostile or unlucky user leaves there drops that copy only: the scan
// neither blocks on it nor reads more than a property list's size, and says which file it could not read. A link to
// a property list is no such thing. The scan runs in a child without root's rights over files, so a mode-000
// property list stops it as it stops the user it runs for, and a scan that blocks is killed at the bound.
TEST(DuplicateScan, AnInfoPlistThatIsNoSmallRegularFileDropsItsCopyOnly) {
  testing::TempDir dir;
  FakeTools tools;
  // Canonical, since the child reports found paths relative to it.
  const fs::path root = fs::canonical(dir.path());
  (void)dir.write("good/Tavrin.app/Contents/Info.plist", kOurPlist);
  // Larger than a lock file, still a property list of a plausible size.
  (void)dir.write("big/Tavrin.app/Contents/Info.plist", std::string(300 * 1024, ' ') + kOurPlist);
  // A property list that is a link to a regular file is read through it: the copy is listed.
  (void)dir.write("plists/Info.plist", kOurPlist);
  fs::create_directories(root / "linked/Tavrin.app/Contents");
  // Resolved from Contents, three levels up reach the root, then plists/Info.plist.
  fs::create_symlink("../../../plists/Info.plist", root / "linked/Tavrin.app/Contents/Info.plist");
  std::string listing = (root / "good/Tavrin.app").string() + "\n" + (root / "big/Tavrin.app").string() + "\n" +
                        (root / "linked/Tavrin.app").string() + "\n";
  // Each hostile kind gets its own bundle, named by the kind's number and listed after the good
  // ones; the expected plist paths are kept for the log check.
  std::vector<std::string> hostile_plists;
  for (const auto& hostile : testing::hostile_files()) {
    const fs::path bundle = root / ("hostile-" + std::to_string(static_cast<int>(hostile.kind))) / "Tavrin.app";
    testing::make_hostile_file(hostile.kind, bundle / "Contents/Info.plist");
    listing += bundle.string() + "\n";
    hostile_plists.push_back((bundle / "Contents/Info.plist").string());
  }
  tools.answers[kMdfindLine] = exited(0, listing);

  // The answer: the copies found, one a line, then whether the resident size stayed small, then the log.
  const testing::ChildOutcome outcome = testing::in_forked_child(
      [&] {
        // If rights cannot be dropped, the child answers at once, and the StartsWith check below
        // fails showing this text.
        if (!testing::drop_file_rights()) return std::string("rights kept");
        GuardHost host = GuardHost::system();
        host.tools = &tools;
        host.running_copy_paths = [] { return std::vector<fs::path>{}; };
        // Resident size is sampled around the scan; growth below 32 MiB (32 << 20 bytes) plus
        // sanitizer slack counts as small.
        const size_t resident_before = testing::resident_bytes();
        ::testing::internal::CaptureStderr();
        const std::vector<DuplicateCopy> found = scan_for_duplicate_copies(host);
        const std::string log = ::testing::internal::GetCapturedStderr();
        std::string answer;
        for (const DuplicateCopy& copy : found)
          answer += copy.path.lexically_relative(root).string() + (copy.on_disk_image ? " on a disk image" : "") + "\n";
        const bool small =
            testing::resident_bytes() < resident_before + (32u << 20) + testing::sanitizer_memory_slack();
        return answer + (small ? "stayed small" : "grew") + "\n" + log;
      },
      std::chrono::seconds(5));
  ASSERT_EQ(outcome.end, testing::ChildEnd::Answered) << outcome.text;
  // Only the three good copies, sorted and none on a disk image, then the memory verdict.
  const std::string copies = "big/Tavrin.app\ngood/Tavrin.app\nlinked/Tavrin.app\nstayed small\n";
  ASSERT_THAT(outcome.text, ::testing::StartsWith(copies));
  const std::string log = outcome.text.substr(copies.size());
  // One line a hostile file, each naming it.
  std::vector<std::string> named;
  // Every log line must carry the prefix, and the text up to " not read: " is the file it names.
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    const std::string prefix = "[tavrin] install guard: ";
    ASSERT_THAT(line, ::testing::StartsWith(prefix));
    named.push_back(line.substr(prefix.size(), line.find(" not read: ") - prefix.size()));
  }
  // Both sides are sorted, so the order of the log lines is not checked.
  std::ranges::sort(named);
  std::ranges::sort(hostile_plists);
  EXPECT_EQ(named, hostile_plists) << log;
  // The mode-000 file must fail at open with permission denied, which holds only because the child
  // runs without root's rights.
  const fs::path unreadable = root / ("hostile-" + std::to_string(static_cast<int>(testing::HostileFile::Unreadable)));
  EXPECT_THAT(log, ::testing::HasSubstr((unreadable / "Tavrin.app/Contents/Info.plist").string() +
                                        " not read: open: " + std::strerror(EACCES)));
}

// Only copies under /Volumes prompt a diskutil call, one per mount point. The calls come in sorted
// path order, not in the order the index printed them, and only the volume reporting Disk Image is
// marked on_disk_image.
TEST(DuplicateScan, CopiesOnVolumesAreTestedForADiskImage) {
  FakeTools tools;
  testing::FakeFiles files;
  files.add_bundle("/Volumes/Tavrin/Tavrin.app");
  files.add_bundle("/Volumes/USB Stick/Tavrin.app");
  files.add_bundle("/Users/me/Downloads/Tavrin.app");
  tools.answers[kMdfindLine] =
      exited(0, "/Volumes/USB Stick/Tavrin.app\n/Volumes/Tavrin/Tavrin.app\n/Users/me/Downloads/Tavrin.app\n");
  tools.answers[testing::diskutil_line("/Volumes/Tavrin")] = exited(0, testing::bus_protocol_plist("Disk Image"));
  tools.answers[testing::diskutil_line("/Volumes/USB Stick")] = exited(0, testing::bus_protocol_plist("USB"));

  EXPECT_EQ(scan_for_duplicate_copies(files.host(tools)),
            (std::vector<DuplicateCopy>{{"/Users/me/Downloads/Tavrin.app", false},
                                        {"/Volumes/Tavrin/Tavrin.app", true},
                                        {"/Volumes/USB Stick/Tavrin.app", false}}));
  ASSERT_EQ(tools.calls.size(), 3u);
  EXPECT_EQ(tools.calls[1].args, (std::vector<std::string>{"info", "-plist", "/Volumes/Tavrin"}));
  EXPECT_EQ(tools.calls[2].args, (std::vector<std::string>{"info", "-plist", "/Volumes/USB Stick"}));
}

// The value after the first BusProtocol key must be exactly the Disk Image string after optional
// white space. A different case, other text first, a later key, or a failed or missing tool give
// false, and bundles outside /Volumes never ask the tool.
TEST(IsOnDiskImage, ReadsTheFirstBusProtocolOfTheMountPoint) {
  const std::string image = "<string>Disk Image</string>";
  struct Case {
    const char* name;
    std::string bundle;
    std::optional<Result<platform::ToolOutput>> answer;
    bool expected;
    // False for bundles outside /Volumes, where no diskutil call is expected.
    bool asks_tool = true;
  };
  const std::vector<Case> cases = {
      {"disk image", "/Volumes/T/Tavrin.app", exited(0, testing::bus_protocol_plist("Disk Image")), true},
      {"no white space", "/Volumes/T/Tavrin.app", exited(0, "<key>BusProtocol</key>" + image), true},
      {"line breaks and tabs", "/Volumes/T/Tavrin.app", exited(0, "<key>BusProtocol</key>\r\n\t\t " + image + "x"), true},
      {"invalid bytes elsewhere", "/Volumes/T/Tavrin.app", exited(0, "\xFF\xFE<key>BusProtocol</key>" + image), true},
      {"USB", "/Volumes/T/Tavrin.app", exited(0, testing::bus_protocol_plist("USB")), false},
      {"other text first", "/Volumes/T/Tavrin.app", exited(0, "<key>BusProtocol</key>x" + image), false},
      {"only the first key counts", "/Volumes/T/Tavrin.app",
       exited(0, "<key>BusProtocol</key><string>SATA</string><key>BusProtocol</key>" + image), false},
      {"no key", "/Volumes/T/Tavrin.app", exited(0, image), false},
      {"different case", "/Volumes/T/Tavrin.app", exited(0, "<key>BusProtocol</key><string>disk image</string>"), false},
      {"tool fails", "/Volumes/T/Tavrin.app", exited(1, testing::bus_protocol_plist("Disk Image")), false},
      {"tool missing", "/Volumes/T/Tavrin.app", std::nullopt, false},
      {"not on a volume", "/Users/me/Tavrin.app", exited(0, testing::bus_protocol_plist("Disk Image")), false, false},
      {"home does not count", "/Users/me/Applications/Tavrin.app", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    if (c.answer) {
      // The same answer is also offered for /Users, so a wrong query of that folder would return a
      // disk image and fail the case.
      tools.answers[testing::diskutil_line("/Volumes/T")] = *c.answer;
      tools.answers[testing::diskutil_line("/Users")] = *c.answer;
    }
    EXPECT_EQ(is_on_disk_image(c.bundle, tools), c.expected);
    EXPECT_EQ(tools.calls.size(), c.asks_tool ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrin
