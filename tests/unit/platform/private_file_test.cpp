/*
 * Checks write_private_file, which writes a secret through a temporary file named target.<pid>.tmp
 * and renames it over the target. The tests also cover the helpers it uses: the ACL principal and
 * icacls arguments, and the rename retry delays with their retryable errors. ScriptedRename
 * replaces the rename, the clock and the sleep with steps in virtual time, so the retry window can
 * be checked without waiting. Other tests pin the outcome: the target ends owner-only (0600) under
 * any umask and is replaced, not truncated. A planted link or stale temporary file is not reused,
 * and concurrent writers in one process, through a link or not, never fail or leave a partial
 * file.
 */
#include "platform/private_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using platform::FinalLink;

// lstat reports a link's own mode rather than its target's. Masking with 07777 drops the file-type
// bits, and a missing path gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// This is the temporary name this process would use for a target. Every thread in the test process
// shares it, because they share one pid.
fs::path temp_of(const fs::path& target) { return private_temp_path(target, static_cast<long>(::getpid())); }

TEST(PrivateFileNames, TemporaryNameCarriesThePid) {
  EXPECT_EQ(private_temp_path("/data/rirave_session.json", 4242), fs::path("/data/rirave_session.json.4242.tmp"));
  EXPECT_EQ(private_temp_path("relative", 7), fs::path("relative.7.tmp"));
}

// Domain and user are trimmed and joined with a backslash. A blank domain, or one that is the \xff
// byte, is dropped and the user stands alone. A missing, blank or \xff user gives no principal at
// all.
TEST(PrivateFileAcl, PrincipalAndIcaclsArguments) {
  struct Case {
    std::optional<std::string_view> domain, user;
    std::optional<std::string> principal;
  } cases[] = {
      {" CORP ", " alice", "CORP\\alice"},
      {std::nullopt, "alice", "alice"},
      {"   ", "alice", "alice"},
      {"\xff", "alice", "alice"},
      {"CORP", std::nullopt, std::nullopt},
      {"CORP", " \t", std::nullopt},
      {"CORP", "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.principal.value_or("(none)"));
    EXPECT_EQ(acl_principal(c.domain, c.user), c.principal);
  }
  // These are the arguments in order: the path, removal of inherited entries, a replacing grant,
  // and the principal with ":F" appended.
  EXPECT_EQ(icacls_arguments("C:\\d\\rirave_session.json.1.tmp", "CORP\\alice"),
            (std::vector<std::string>{"C:\\d\\rirave_session.json.1.tmp", "/inheritance:r", "/grant:r", "CORP\\alice:F"}));
}

TEST(PrivateFileRetry, DelaysDoubleUpToTheCap) {
  std::vector<milliseconds> delays;
  std::optional<milliseconds> delay;
  // Each delay is fed back in to get the next: from nothing it starts at 10 ms, then doubles, 160
  // → 320 is capped to 250, and the cap then repeats.
  for (int i = 0; i < 8; ++i) delays.push_back(*(delay = next_rename_delay(delay)));
  EXPECT_EQ(delays, (std::vector<milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 250ms, 250ms, 250ms}));
  // Of the codes tried, only EACCES and EPERM are retried. ENOENT and EXDEV fail at once.
  EXPECT_TRUE(rename_error_is_retryable(EACCES));
  EXPECT_TRUE(rename_error_is_retryable(EPERM));
  EXPECT_FALSE(rename_error_is_retryable(ENOENT));
  EXPECT_FALSE(rename_error_is_retryable(EXDEV));
}

// Rename steps in virtual time: each attempt answers from a list (the last answer repeats), sleeping advances
// the clock, and the real rename runs when the answer is 0.
struct ScriptedRename {
  // Results are indexed by attempt number, clamped to the last entry, so {EACCES} fails forever
  // and {EACCES, 0} fails once, then renames.
  std::vector<int> answers;
  std::chrono::steady_clock::time_point clock{};
  std::vector<milliseconds> sleeps;
  int attempts = 0;

  // The steps capture this, so the ScriptedRename must outlive the write that uses them, as it
  // does inside each loop pass below.
  RenameSteps steps() {
    return {[this](const fs::path& from, const fs::path& to) {
              const int answer = answers[std::min<size_t>(attempts, answers.size() - 1)];
              ++attempts;
              // A non-zero answer is returned as if it were errno from the rename, without
              // touching the files.
              if (answer != 0) return answer;
              return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            },
            [this] { return clock; },
            [this](milliseconds d) {
              sleeps.push_back(d);
              clock += d;
            }};
  }
};

TEST(PrivateFileWrite, RenameOutcomes) {
  // 10, 20, 40, 80, 160 ms, then 250 ms waits until five seconds have passed: 19 of them (310 + 19 * 250 ms).
  std::vector<milliseconds> full_window = {10ms, 20ms, 40ms, 80ms, 160ms};
  // The number of attempts is one more than the number of sleeps: 24 waits give 25 tries before
  // the error is returned.
  full_window.insert(full_window.end(), 19, 250ms);
  struct Case {
    const char* name;
    std::vector<int> answers;
    std::optional<std::string> error;
    int attempts;
    std::vector<milliseconds> sleeps;
  } cases[] = {
      {"success", {0}, std::nullopt, 1, {}},
      {"EACCES then success", {EACCES, EACCES, 0}, std::nullopt, 3, {10ms, 20ms}},
      {"EPERM then success", {EPERM, 0}, std::nullopt, 2, {10ms}},
      {"EACCES forever", {EACCES}, "Permission denied (os error 13)", static_cast<int>(full_window.size()) + 1,
       full_window},
      {"ENOENT: one attempt", {ENOENT}, "No such file or directory (os error 2)", 1, {}},
      {"EXDEV: one attempt", {EXDEV}, "Invalid cross-device link (os error 18)", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir.write("target.json", "old");
    ScriptedRename rename;
    rename.answers = c.answers;
    auto written = auth::write_private_file(target, "new secret", FinalLink::Follow, rename.steps());
    if (c.error) {
      EXPECT_THAT(written, ErrorIs(*c.error));
      // A failed write leaves the old content in the target.
      EXPECT_EQ(testing::read_text(target), "old");
    } else {
      EXPECT_THAT(written, IsOk());
      EXPECT_EQ(testing::read_text(target), "new secret");
      // Owner-only mode holds after retries too.
      EXPECT_EQ(mode_of(target), 0600u);
    }
    EXPECT_EQ(rename.attempts, c.attempts);
    EXPECT_EQ(rename.sleeps, c.sleeps);
    // The temporary file is gone whether the write succeeded or failed.
    EXPECT_FALSE(fs::exists(temp_of(target)));
  }
}

TEST(PrivateFileWrite, CreatesFoldersAndIsOwnerOnlyWhateverTheUmask) {
  testing::TempDir dir;
  // The folders a and b do not exist yet, so the write must create them.
  const fs::path target = dir / "a" / "b" / "secret.json";
  // umask(0) would let a created file keep every bit it was opened with. The expected 0600 shows
  // that the mode is set by the write itself. The old mask is restored before any assertion can
  // stop the test.
  const mode_t old_mask = ::umask(0);  // the most permissive: the file must still be 0600
  auto written = auth::write_private_file(target, "x", FinalLink::Follow);
  ::umask(old_mask);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(testing::read_text(target), "x");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(PrivateFileWrite, ReplacesTheTargetByRename) {
  testing::TempDir dir;
  const fs::path target = dir.write("secret.json", "old content, longer");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // A reader holding the old file keeps reading the old content: the file was replaced, not truncated.
  FILE* reader = std::fopen(target.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(auth::write_private_file(target, "new", FinalLink::Follow), IsOk());
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, reader);
  std::fclose(reader);
  // The reader still gets the old bytes. Truncating in place would have left it "new" or a cut mix
  // instead.
  EXPECT_EQ(std::string(buf, n), "old content, longer");
  EXPECT_EQ(testing::read_text(target), "new");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A new inode confirms that a fresh file was renamed over the name.
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST(PrivateFileWrite, PlantedSymlinkAtTheTemporaryNameIsNotFollowed) {
  testing::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "precious");
  const fs::path target = dir / "secret.json";
  // A link at the temporary name points at another file. Opening it by following the link would
  // overwrite the victim.
  fs::create_symlink(victim, temp_of(target));
  ASSERT_THAT(auth::write_private_file(target, "token", FinalLink::Follow), IsOk());
  EXPECT_EQ(testing::read_text(victim), "precious");
  EXPECT_EQ(testing::read_text(target), "token");
  // The target is a regular file and not the planted link renamed into place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_of(target))));
}

TEST(PrivateFileWrite, StaleTemporaryIsReplacedNotReused) {
  testing::TempDir dir;
  const fs::path target = dir / "secret.json";
  // A leftover temporary file with every permission bit set. Reusing it would carry those bits
  // into the target.
  const fs::path stale = dir.write(temp_of(target).filename().string(), "stale and readable by all");
  fs::permissions(stale, fs::perms::all);
  ASSERT_THAT(auth::write_private_file(target, "fresh", FinalLink::Follow), IsOk());
  EXPECT_EQ(testing::read_text(target), "fresh");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(PrivateFileWrite, TwoThreadsWritingOneFileNeverFailAndReadersSeeWholeVersions) {
  testing::TempDir dir;
  const fs::path target = dir / "secret.json";
  // Versions of one length, each its writer, number and a filling of its own, so a mix of two or a cut shows.
  auto version = [](int writer, int n) {
    std::string text = "w" + std::to_string(writer) + "-" + std::to_string(n) + ":";
    text.resize(4096, static_cast<char>('a' + (n % 26)));
    return text;
  };
  auto is_whole = [](const std::string& text) {
    if (text.size() != 4096 || text[0] != 'w') return false;
    const size_t dash = text.find('-'), colon = text.find(':');
    if (dash == std::string::npos || colon == std::string::npos || dash > colon) return false;
    // atoi stops at the colon, so n is read back and the expected filling letter is recomputed
    // from it.
    const int n = std::atoi(text.c_str() + dash + 1);
    return text.find_first_not_of(static_cast<char>('a' + (n % 26)), colon + 1) == std::string::npos;
  };
  ASSERT_THAT(auth::write_private_file(target, version(0, 0), FinalLink::Follow), IsOk());

  constexpr int kWrites = 2000;
  std::atomic<bool> writing = true;
  std::atomic<int> reads = 0, broken_reads = 0;
  std::thread reader([&] {
    while (writing) {
      std::ifstream in(target, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++reads;
      // A failed open counts as broken as well. Between renames the name must always point at some
      // whole file.
      if (!in.is_open() || !is_whole(text)) ++broken_reads;
    }
  });
  std::vector<std::string> failures[2];
  auto write_many = [&](int writer) {
    for (int n = 1; n <= kWrites; ++n) {
      // Both threads share the process pid and so the same temporary name. Any clash between them
      // would show up as an error in failures.
      if (auto written = auth::write_private_file(target, version(writer, n), FinalLink::Follow); !written)
        failures[writer - 1].push_back(written.error());
    }
  };
  // The reader starts before the writers and keeps reading until both have joined.
  std::thread first(write_many, 1), second(write_many, 2);
  first.join();
  second.join();
  writing = false;
  reader.join();

  EXPECT_THAT(failures[0], ::testing::IsEmpty());
  EXPECT_THAT(failures[1], ::testing::IsEmpty());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken_reads.load(), 0) << "of " << reads.load() << " reads";
  const std::string last = testing::read_text(target);
  // The final text is the last version of one writer or the other. Which one wins is not fixed.
  EXPECT_TRUE(last == version(1, kWrites) || last == version(2, kWrites)) << last.substr(0, 16);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_of(target))));
}

// A link to the file and the file itself are two names of one target: writes through either share one writer,
// and the link stays a link.
TEST(PrivateFileWrite, WritesThroughALinkAndToItsTargetShareOneWriter) {
  testing::TempDir dir;
  const fs::path target = dir.write("dotfiles/secret.json", "first");
  const fs::path link = dir / "secret.json";
  // The link target is relative, so it resolves from the link's own folder to
  // dir/dotfiles/secret.json.
  fs::create_symlink("dotfiles/secret.json", link);
  constexpr int kWrites = 500;
  std::vector<std::string> failures[2];
  auto write_many = [&](int writer, const fs::path& name) {
    for (int n = 1; n <= kWrites; ++n) {
      const std::string text = std::to_string(writer) + "-" + std::to_string(n);
      if (auto written = auth::write_private_file(name, text, FinalLink::Follow); !written)
        failures[writer - 1].push_back(written.error());
    }
  };
  std::thread through_link(write_many, 1, link), straight(write_many, 2, target);
  through_link.join();
  straight.join();

  EXPECT_THAT(failures[0], ::testing::IsEmpty());
  EXPECT_THAT(failures[1], ::testing::IsEmpty());
  // Writes through the link go to its target: the link itself is never replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  const std::string last = testing::read_text(target);
  EXPECT_TRUE(last == "1-500" || last == "2-500") << last;
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_of(target))));
  // Neither the target's nor the link's temporary name is left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_of(link))));
}

TEST(PrivateFileWrite, FolderThatCannotBeCreated) {
  testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders fails with
  // ENOTDIR.
  dir.write("file", "x");
  EXPECT_THAT(auth::write_private_file(dir / "file" / "secret.json", "x", FinalLink::Follow),
              ErrorIs("Not a directory (os error 20)"));
}

}  // namespace
}  // namespace tavrin::auth
