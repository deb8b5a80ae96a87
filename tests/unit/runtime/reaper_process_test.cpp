/*
 * Runs reap_stale_processes against real processes. A copy of the test child stands as the shell
 * in a temporary folder and spawns two engine copies that write their pids to files; the second
 * engine ignores SIGTERM. Nothing is reaped while the shell lives. Once the shell is killed and
 * the engines are re-parented to this process, both pids are expected back and both processes
 * gone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zelt-runtime-manager/reaper.h"

namespace zelt::runtime {
namespace {

using tavrin::testing::await_file;
using tavrin::testing::wait_until;
namespace fs = std::filesystem;

// Copies the test child under the given path so each process runs from inside the folder the
// reaper inspects; owner_all gives the copy its execute bit.
void install(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(TEST_CHILD_PATH, to);
  fs::permissions(to, fs::perms::owner_all);
}

// A desktop session re-parents orphans to a sub-reaper, not pid 1: this test process plays that part.
TEST(ReapStaleProcesses, StopsOrphanedSideProcessesOfAKilledShell) {
  // Makes this process a child sub-reaper, so the engines orphaned by the killed shell get this
  // process as ppid rather than pid 1.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  tavrin::testing::TempDir dir;
  const fs::path shell = dir / "tavrin";
  const fs::path engine = dir / "qz-engine" / "qz-engine";
  install(shell);
  install(engine);

  auto started = tavrin::platform::ChildProcess::spawn(
      {shell.string(),
       {"--spawn", engine.string(), "--write-pid", (dir / "e1").string(), "--end",
        "--spawn", engine.string(), "--ignore-term", "--write-pid", (dir / "e2").string(), "--end"},
       {{"ZELTMORA_RUNTIME_INSTANCE_ID", "run-1"}},
       std::nullopt,
       tavrin::platform::StdinMode::Null});
  ASSERT_TRUE(started);
  const auto e1 = static_cast<uint32_t>(std::stoul(await_file(dir / "e1")));
  const auto e2 = static_cast<uint32_t>(std::stoul(await_file(dir / "e2")));

  // While their shell lives they are spared.
  EXPECT_EQ(reap_stale_processes(dir.path().string()), std::vector<uint32_t>{});
  EXPECT_TRUE(pid_is_alive(e1));

  started->kill();
  ASSERT_TRUE(started->wait());
  // The reap waits for re-parenting, because while e1's ppid is still the shell it counts as a
  // live shell's side process and is spared, as the first check shows.
  ASSERT_TRUE(wait_until([&] { return process_by_pid(e1)->ppid == tavrin::platform::current_pid(); }));

  auto reaped = reap_stale_processes(dir.path().string());
  std::sort(reaped.begin(), reaped.end());
  std::vector<uint32_t> expected{e1, e2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reaped, expected);
  EXPECT_TRUE(wait_until([&] { return !pid_is_alive(e1) && !pid_is_alive(e2); }));
  // Collects every ended child, the reaped engines included now that they are parented here, so
  // none is left a zombie.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
}  // namespace zelt::runtime
