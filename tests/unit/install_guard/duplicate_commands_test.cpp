/*
 * Tests the commands behind the duplicate-copy notice: listing copies as JSON, dismissing the
 * notice, and ejecting a listed copy. trash_duplicate_copy runs against a GuardHost built by
 * FakeFiles over FakeTools, so each case controls what path resolution, the index query, the
 * disk-image check and the detach see. The table test checks three things for every case: the
 * reply, that the DuplicateCopyList is unchanged on failure or loses only the ejected copy, and
 * that hdiutil runs exactly when every earlier step passed.
 */
#include <gtest/gtest.h>

#include "install_guard/duplicate_commands.h"
#include "install_guard/fake_tools.h"
#include "support/fake_webview.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::exited;
using testing::FakeTools;
using testing::kMdfindLine;

// An empty list serialises as an empty JSON array. Entries keep their replace() order, a true
// on_disk_image maps to "eject" and false to "trash", and the quotes inside the second path come
// out escaped.
TEST(ListDuplicateCopies, PathAndActionInListOrder) {
  DuplicateCopyList copies;
  EXPECT_EQ(list_duplicate_copies(copies), "[]");
  copies.replace({{"/Volumes/T/Tavrin.app", true}, {"/Users/me/Downloads/Tavrin \"2\".app", false}});
  EXPECT_EQ(list_duplicate_copies(copies),
            R"([{"path":"/Volumes/T/Tavrin.app","action":"eject"},{"path":"/Users/me/Downloads/Tavrin \"2\".app","action":"trash"}])");
}

// One bad path turns the whole reply into an error rather than a shorter array, even though the
// first entry is valid.
TEST(ListDuplicateCopies, APathThatIsNotUtf8FailsTheWholeReply) {
  DuplicateCopyList copies;
  copies.replace({{"/Users/me/Downloads/Tavrin.app", false}, {"/Users/me/\xFF/Tavrin.app", false}});
  EXPECT_EQ(list_duplicate_copies(copies), Result<std::string>(error("JSON error: path contains invalid UTF-8 characters")));
}

// Dismissing sets the shared flag; after that, repeated calls to inject_duplicate_banner add no
// script to the view, even with a copy listed.
TEST(DismissDuplicateNotice, StopsEveryLaterInjection) {
  DuplicateCopyList copies;
  copies.replace({{"/Users/me/Downloads/Tavrin.app", false}});
  std::atomic<bool> dismissed{false};
  dismiss_duplicate_notice(dismissed);
  EXPECT_TRUE(dismissed.load());
  testing::FakeWebview view("main", "http://127.0.0.1:8901/");
  inject_duplicate_banner(view, copies, dismissed);
  inject_duplicate_banner(view, copies, dismissed);
  EXPECT_TRUE(view.scripts.empty());
}

// The disk image copy, the Downloads copy and the running copy; each case changes what one step sees.
TEST(TrashDuplicateCopy, FirstFailureWinsWithItsText) {
  // Three bundles: one under a mounted volume that the diskutil answer reports as a disk image,
  // one in Downloads, and the copy the process runs from.
  const fs::path image = "/Volumes/Tavrin/Tavrin.app";
  const fs::path downloads = "/Users/me/Downloads/Tavrin.app";
  const fs::path running = "/Applications/Tavrin.app";
  // Index output naming both listed copies, one per line, each ending in a newline.
  const std::string both = image.string() + "\n" + downloads.string() + "\n";
  // The exact command line FakeTools must match for the detach; it names the volume's mount point,
  // not the bundle.
  const std::string detach = "/usr/bin/hdiutil detach /Volumes/Tavrin";
  const std::string no_file = "No such file or directory (os error 2)";

  // Each case perturbs one step; with both, exited(0) and a false running_seen_late, every other
  // step passes.
  struct Case {
    const char* name;
    std::string argument;
    std::vector<DuplicateCopy> listed;
    std::optional<std::string> query_output;        // absent: the index cannot run
    bool running_seen_late = false;                  // the running copy turns up between the scan and the check
    std::optional<Result<platform::ToolOutput>> detach_answer;  // absent: hdiutil cannot run
    Result<std::string> expected;
  };
  // The Downloads copy comes first, so the check after a successful eject shows that only the
  // image entry is removed.
  const std::vector<DuplicateCopy> listed = {{downloads, false}, {image, true}};
  const std::vector<Case> cases = {
      {"path not resolvable", "/Users/me/gone/Tavrin.app", listed, both, false, exited(0),
       error("/Users/me/gone/Tavrin.app: " + no_file)},
      // Cut at the NUL, these would name the listed disk-image copy.
      {"NUL after a listed path", image.string() + std::string("\0", 1), listed, both, false, exited(0),
       error(image.string() + std::string("\0", 1) + ": Invalid argument (os error 22)")},
      {"NUL before more of a path", image.string() + std::string("\0/../Other.app", 14), listed, both, false,
       exited(0), error(image.string() + std::string("\0/../Other.app", 14) + ": Invalid argument (os error 22)")},
      {"existing path that was never listed", "/Users/me/Other/Tavrin.app", listed, "/Users/me/Other/Tavrin.app\n",
       false, exited(0), error("that copy is no longer listed")},
      {"listed, but the fresh scan misses it", image.string(), listed, downloads.string() + "\n", false, exited(0),
       error("that copy is no longer listed")},
      {"listed, but the index cannot run", image.string(), listed, std::nullopt, false, exited(0),
       error("that copy is no longer listed")},
      {"the running copy", image.string(), listed, both, true, exited(0), error("refusing to touch the running copy")},
      {"a copy outside a disk image", downloads.string(), listed, both, false, exited(0), error("macOS only")},
      {"detach cannot run", image.string(), listed, both, false, std::nullopt, error(no_file)},
      {"disk image busy", image.string(), listed, both, false, exited(16), error("the disk image is busy")},
      {"detach killed", image.string(), listed, both, false, platform::ToolOutput{{137, 9}, ""},
       error("the disk image is busy")},
      {"ejected", image.string(), listed, both, false, exited(0), std::string("ejected")},
      {"ejected through a link to it", "/Users/me/link.app", listed, both, false, exited(0), std::string("ejected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    // Without an answer for the index line, FakeTools reports the tool as not installed.
    if (c.query_output) tools.answers[kMdfindLine] = exited(0, *c.query_output);
    // Every case sees /Volumes/Tavrin as a disk image, so only the argument decides whether an
    // eject is attempted.
    tools.answers[testing::diskutil_line("/Volumes/Tavrin")] = exited(0, testing::bus_protocol_plist("Disk Image"));
    if (c.detach_answer) tools.answers[detach] = *c.detach_answer;
    testing::FakeFiles files;
    files.add_bundle(image);
    files.add_bundle(downloads);
    files.add_bundle(running);
    // Resolves, but its plist names another identifier.
    files.add_bundle("/Users/me/Other/Tavrin.app", "<string>com.example.other</string>");
    // A link that resolves to the image bundle; the last case ejects through it, so the argument
    // is matched to the list after resolution.
    files.links["/Users/me/link.app"] = image;
    // Counts reads of the running copies. The first read returns /Applications; with
    // running_seen_late, every later read returns the image, so the check made after the scan sees
    // what the scan did not.
    int running_reads = 0;
    auto host = files.host(tools, [&]() -> std::vector<fs::path> {
      ++running_reads;
      if (c.running_seen_late && running_reads > 1) return {image};
      return {running};
    });
    DuplicateCopyList copies;
    copies.replace(c.listed);

    EXPECT_EQ(trash_duplicate_copy(c.argument, host, copies), c.expected);

    // On success, only the image entry leaves the list; every failure expects the list exactly as
    // given.
    std::vector<DuplicateCopy> after = c.listed;
    if (c.expected) std::erase_if(after, [&](const DuplicateCopy& d) { return d.path == image; });
    EXPECT_EQ(copies.snapshot(), after) << "a failure leaves the list unchanged; an eject removes only its copy";
    // Whether hdiutil was called at all, whatever its answer.
    const bool detached = std::ranges::any_of(tools.calls, [](const auto& call) { return call.tool == "/usr/bin/hdiutil"; });
    // The detach runs for the disk-image copy only, once every earlier step has passed.
    const bool reached_detach =
        c.expected || c.expected.error() == "the disk image is busy" || c.expected.error() == no_file;
    EXPECT_EQ(detached, reached_detach);
  }
}

// An argument absent from the list is refused before any tool runs, even though the index would
// report it.
TEST(TrashDuplicateCopy, AnUnlistedPathNeverStartsAScan) {
  FakeTools tools;
  testing::FakeFiles files;
  files.add_bundle("/Volumes/Tavrin/Tavrin.app");
  tools.answers[kMdfindLine] = exited(0, "/Volumes/Tavrin/Tavrin.app\n");
  DuplicateCopyList copies;
  EXPECT_EQ(trash_duplicate_copy("/Volumes/Tavrin/Tavrin.app", files.host(tools), copies),
            Result<std::string>(error("that copy is no longer listed")));
  EXPECT_TRUE(tools.calls.empty());
}

TEST(TrashDuplicateCopy, OnThisSystemAnExistingPathIsNotListedAndAMissingOneFailsWithItsPath) {
  testing::TempDir dir;
  // write returns the Info.plist path; two parent_path calls climb back to the bundle folder.
  const fs::path existing = dir.write("Tavrin.app/Contents/Info.plist", "x").parent_path().parent_path();
  DuplicateCopyList copies;
  // The real host, so resolution and its errors come from the operating system.
  const GuardHost host = GuardHost::system();
  EXPECT_EQ(trash_duplicate_copy(existing.string(), host, copies),
            Result<std::string>(error("that copy is no longer listed")));
  const std::string missing = (dir / "missing.app").string();
  // A missing path fails with its own path even though the list is empty, so resolution happens
  // before the list is consulted.
  EXPECT_EQ(trash_duplicate_copy(missing, host, copies),
            Result<std::string>(error(missing + ": No such file or directory (os error 2)")));
  // The system would resolve the part before the NUL, which exists.
  const std::string with_nul = existing.string() + std::string("\0", 1) + "x";
  // The error quotes the whole argument, NUL and all.
  EXPECT_EQ(trash_duplicate_copy(with_nul, host, copies),
            Result<std::string>(error(with_nul + ": Invalid argument (os error 22)")));
}

}  // namespace
}  // namespace tavrin
