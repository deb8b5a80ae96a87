/*
 * Pure table tests, with no processes, of the instance lock's content. parse_instance_lock reads a
 * pid and an optional creation time, and instance_lock_text writes them back. judge_instance_lock
 * decides Stale or Held from the parsed content, whether the pid is alive, the process record and
 * this program's own executable. Where the facts cannot disprove a live holder the verdict is
 * Held.
 */
#include "zelt-runtime-manager/instance_lock.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelt::runtime {
namespace {

TEST(InstanceLockContent, ParsesPidAndCreationTime) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
    std::optional<int64_t> created;
  };
  // Leading whitespace is skipped and a single '+' is allowed. The pid may not be negative, but
  // the time may. 4294967296 is one past the uint32 range, so there is no pid. Text after the
  // second number is ignored, and the second field is parsed even when the pid fails.
  const std::vector<Case> cases = {
      {"4120 1700000000123", 4120, 1700000000123},
      {"4120", 4120, std::nullopt},
      {"  +4120\n-5 trailing", 4120, -5},
      {"4120 +7", 4120, 7},
      {"4120 x", 4120, std::nullopt},
      {"4120 ++7", 4120, std::nullopt},
      {"4120 +-7", 4120, std::nullopt},
      {"-4120 7", std::nullopt, 7},
      {"++4120", std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_instance_lock(c.text);
    EXPECT_EQ(parsed.pid, c.pid);
    EXPECT_EQ(parsed.created, c.created);
  }
  // Without a creation time the text is the pid alone.
  EXPECT_EQ(instance_lock_text(4120, 1700000000123), "4120 1700000000123");
  EXPECT_EQ(instance_lock_text(4120, std::nullopt), "4120");
}

TEST(InstanceLockJudgement, ContentLivenessExecutableAndCreationTime) {
  const std::string exe = "/opt/Tavrin/tavrin";
  // A record for pid 4120 with the given executable and creation time; the other fields are fixed.
  auto holder = [](std::string holder_exe, std::optional<int64_t> created) {
    return std::optional<ProcessRecord>(ProcessRecord{4120, 1, std::move(holder_exe), "tavrin", created});
  };
  const int64_t t = 1'700'000'000'000;
  struct Case {
    std::string name;
    InstanceLockContent content;
    bool alive;
    std::optional<ProcessRecord> record;
    std::optional<std::string> own_exe;
    LockVerdict verdict;
  };
  // No pid or a dead pid makes the lock stale. A live pid with no record, or an unknown own
  // executable, is held. Another or an empty executable is stale. Executables are compared after
  // normalising, so letter case does not count. A missing time is held. The 2000 ms tolerance is
  // inclusive both ways. The two extreme cases need a distance that does not overflow int64.
  const std::vector<Case> cases = {
      {"no pid", {std::nullopt, t}, true, holder(exe, t), exe, LockVerdict::Stale},
      {"dead pid", {4120, t}, false, holder(exe, t), exe, LockVerdict::Stale},
      {"no record for a live pid", {4120, t}, true, std::nullopt, exe, LockVerdict::Held},
      {"own executable unknown", {4120, t}, true, holder("/usr/bin/other", t), std::nullopt, LockVerdict::Held},
      {"other executable", {4120, t}, true, holder("/usr/bin/other", t), exe, LockVerdict::Stale},
      {"holder executable unreadable", {4120, t}, true, holder("", t), exe, LockVerdict::Stale},
      {"same executable after normalising", {4120, t}, true, holder("/OPT/tavrin/TAVRIN", t), exe, LockVerdict::Held},
      {"file without creation time", {4120, std::nullopt}, true, holder(exe, t), exe, LockVerdict::Held},
      {"record without creation time", {4120, t}, true, holder(exe, std::nullopt), exe, LockVerdict::Held},
      {"2000 ms later", {4120, t + 2000}, true, holder(exe, t), exe, LockVerdict::Held},
      {"2000 ms earlier", {4120, t - 2000}, true, holder(exe, t), exe, LockVerdict::Held},
      {"2001 ms later", {4120, t + 2001}, true, holder(exe, t), exe, LockVerdict::Stale},
      {"2001 ms earlier", {4120, t - 2001}, true, holder(exe, t), exe, LockVerdict::Stale},
      // The distance to either end of the 64-bit range does not fit in a signed 64-bit difference.
      {"earliest time the file can hold", {4120, std::numeric_limits<int64_t>::min()}, true, holder(exe, t), exe,
       LockVerdict::Stale},
      {"latest time, holder before 1970", {4120, std::numeric_limits<int64_t>::max()}, true, holder(exe, -t), exe,
       LockVerdict::Stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // alive and record are passed in, so each verdict depends only on the table.
    EXPECT_EQ(judge_instance_lock(c.content, c.alive, c.record, c.own_exe), c.verdict);
  }
}

}  // namespace
}  // namespace zelt::runtime
