/*
 * Runs /bin/sh through system_tool_runner().run(path, args, time-out) and checks either the
 * ToolOutput it returns (stdout bytes, exit status, cut_short) or its error text. The tests cover
 * plain output, the output cap, tools that cannot start, and time-outs that must end the tool and
 * the processes it started.
 */
#include "platform/tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemToolRunner, CapturesStdoutAndTheExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ExitStatus status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"output", {"-c", "printf 'a\\nb\\0c'; echo err >&2"}, {0, 0}, std::string("a\nb\0c", 5)},
      {"exit code", {"-c", "echo partial; exit 3"}, {3, 0}, "partial\n"},
      {"signal", {"-c", "kill -TERM $$"}, {128 + SIGTERM, SIGTERM}, ""},
      {"stdin is empty", {"-c", "cat; echo done"}, {0, 0}, "done\n"},
      {"large output", {"-c", "head -c 200000 /dev/zero"}, {0, 0}, std::string(200000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = system_tool_runner().run("/bin/sh", c.args, 10s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, c.status);
    EXPECT_EQ(ran->stdout_bytes, c.out);
    EXPECT_FALSE(ran->cut_short);
  }
}

TEST(SystemToolRunner, FloodedOutputIsCappedAndTheToolStillBounded) {
  // Measured before the endless run, so the later check can show that drained output was not kept
  // in memory.
  const size_t resident_before = testing::resident_bytes();
  // 10 MB that ends: read to the end, so the exit status is the tool's own, but only the cap is kept.
  auto ten_mb = system_tool_runner().run("/bin/sh", {"-c", "head -c 10000000 /dev/zero | tr '\\0' x; exit 4"}, 10s);
  ASSERT_TRUE(ten_mb) << ten_mb.error();
  EXPECT_EQ(ten_mb->status, (ExitStatus{4, 0}));
  EXPECT_EQ(ten_mb->stdout_bytes, std::string(kToolOutputLimit, 'x'));
  EXPECT_TRUE(ten_mb->cut_short);
  // Exactly the cap is all of it.
  auto at_cap = system_tool_runner().run("/bin/sh", {"-c", "head -c 1048576 /dev/zero"}, 10s);
  ASSERT_TRUE(at_cap) << at_cap.error();
  // This holds only while kToolOutputLimit is the 1048576 bytes written above; output of exactly
  // the cap's size is not cut short.
  EXPECT_EQ(at_cap->stdout_bytes.size(), kToolOutputLimit);
  EXPECT_FALSE(at_cap->cut_short);

  // Output that never ends is drained until the time-out, not kept.
  const auto started = std::chrono::steady_clock::now();
  auto endless = system_tool_runner().run("/bin/sh", {"-c", "exec cat /dev/zero"}, 1500ms);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "timed out after 1500 ms");
  // The 5 s bound is well above the 1500 ms time-out, so it catches a runner that waits for the
  // output to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_LT(testing::resident_bytes(), resident_before + 16 * 1024 * 1024 + testing::sanitizer_memory_slack());
}

TEST(SystemToolRunner, ToolsThatCannotStartGiveTheSystemText) {
  testing::TempDir dir;
  const auto not_executable = dir.write("tool", "#!/bin/sh\necho hi\n");
  EXPECT_EQ(system_tool_runner().run("/usr/bin/mdfind-absent", {}, 1s),
            Result<ToolOutput>(error("No such file or directory (os error 2)")));
  // The expected Permission denied depends on the written script lacking execute permission.
  EXPECT_EQ(system_tool_runner().run(not_executable.string(), {}, 1s),
            Result<ToolOutput>(error("Permission denied (os error 13)")));
  // Never searched in PATH.
  EXPECT_FALSE(system_tool_runner().run("sh", {"-c", "true"}, 1s));
}

TEST(SystemToolRunner, ATimeOutKillsTheToolAndWhatItStarted) {
  testing::TempDir dir;
  const auto marker = dir / "late";
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open, so only killing the whole group ends the wait.
  auto ran = system_tool_runner().run(
      "/bin/sh", {"-c", "(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "timed out after 300 ms");
  EXPECT_LT(took, 5s);
  // This sleep outlasts the grandchild's 2 s sleep, so a grandchild that survived the kill would
  // have created the marker by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the tool's own children must not outlive the time-out";
}

TEST(SystemToolRunner, AToolThatClosesStdoutButRunsOnIsStillTimedOut) {
  // With stdout closed, end-of-file on the pipe comes at once, so only the time-out can end the
  // wait for the still-running shell.
  auto ran = system_tool_runner().run("/bin/sh", {"-c", "exec >&-; sleep 30"}, 300ms);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "timed out after 300 ms");
}

}  // namespace
}  // namespace tavrin::platform
