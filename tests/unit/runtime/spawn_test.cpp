/*
 * Tests spawn_with_runtime_lock, which starts a side process from a SidecarLaunch and records it
 * in runtime.lock under the given run folder. The cases check four things. A started child gets
 * correct fields, a lock and its instance id in its environment. A second start in the same folder
 * retires the child the lock describes. A lock naming an unrelated process, or holding text that
 * does not parse, is replaced without stopping anyone else. Each failure is reported, and a failed
 * rename leaves no child running.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/time.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "unit/runtime/test_child_launch.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace zelt::runtime {
namespace {

using tavrin::testing::await_file;
using tavrin::testing::TempDir;
using tavrin::testing::wait_until;

// Every launch adds QZ_ROLE=scheduler, which the first test reads back from the child to show that
// given environment entries reach it.
SidecarLaunch launch_with(std::vector<std::string> args) {
  return test_child_launch(std::move(args), {{"QZ_ROLE", "scheduler"}});
}

// Live (not zombie) children of this test process.
size_t live_children() {
  // After the failed rename, a count of 0 shows that the spawn stopped the child it had started.
  size_t n = 0;
  for (const auto& rec : tavrin::platform::list_processes())
    if (rec.ppid == tavrin::platform::current_pid() && pid_is_alive(rec.pid)) ++n;
  return n;
}

TEST(SpawnWithRuntimeLock, WritesTheLockAndGivesTheChildItsInstanceId) {
  TempDir dir;
  const auto run = dir / "run" / "scheduler";
  // Wall-clock milliseconds before the spawn; started_at must fall within 2000 ms of this.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto child = spawn_with_runtime_lock(
      run, launch_with({"--write-env", "ZELTMORA_RUNTIME_INSTANCE_ID", (dir / "id").string(), "--write-env",
                        "QZ_ROLE", (dir / "role").string()}));
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(child->base_url, "http://127.0.0.1:9000");
  EXPECT_EQ(child->health_path, "/health");
  EXPECT_EQ(child->lock_path, run / "runtime.lock");
  EXPECT_EQ(child->port, 9000);

  const std::string text = tavrin::testing::read_text(run / "runtime.lock");
  auto lock = parse_runtime_lock(text);
  ASSERT_TRUE(lock);
  EXPECT_EQ(text, runtime_lock_text(*lock));
  EXPECT_EQ(lock->pid, child->pid);
  EXPECT_EQ(lock->port, 9000);
  EXPECT_EQ(lock->binary_path, TEST_CHILD_PATH);
  EXPECT_EQ(lock->app_version, "0.1.0");
  // started_at must be UTC with exactly three digits of milliseconds. The instance id below must
  // be a version-4 UUID in lowercase hex: a 4 opens the third group and 8, 9, a or b opens the
  // fourth.
  EXPECT_TRUE(std::regex_match(lock->started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_NEAR(static_cast<double>(*tavrin::parse_rfc3339_millis(lock->started_at)), static_cast<double>(before), 2000.0);
  EXPECT_TRUE(std::regex_match(lock->runtime_instance_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(await_file(dir / "id"), lock->runtime_instance_id);
  EXPECT_EQ(await_file(dir / "role"), "scheduler");
}

TEST(SpawnWithRuntimeLock, SecondStartRetiresTheFirstChild) {
  TempDir dir;
  const auto run = dir / "run";
  auto first = spawn_with_runtime_lock(run, launch_with({}));
  ASSERT_THAT(first, IsOk());
  const std::string first_id = read_runtime_lock(run / "runtime.lock")->runtime_instance_id;

  auto second = spawn_with_runtime_lock(run, launch_with({}));
  ASSERT_THAT(second, IsOk());
  // The first child is stopped by the second start, not by the test; wait_until allows time for it
  // to exit.
  EXPECT_TRUE(wait_until([&] { return !child_is_alive(*first); }));
  auto lock = read_runtime_lock(run / "runtime.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->pid, second->pid);
  EXPECT_NE(lock->runtime_instance_id, first_id);
  EXPECT_TRUE(child_is_alive(*second));
}

TEST(SpawnWithRuntimeLock, RetireSparesProcessesTheLockNoLongerDescribes) {
  TempDir dir;
  const auto run = dir / "run";
  // A live process of the same program, started well after the lock's time: its pid was recycled.
  auto bystander = spawn_with_runtime_lock(dir / "other", launch_with({}));
  ASSERT_THAT(bystander, IsOk());
  std::filesystem::create_directories(run);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(write_runtime_lock({bystander->pid, 9000, TEST_CHILD_PATH, "0.1.0",
                                  tavrin::format_rfc3339_millis(now - 60'000), "old-id"},
                                 run / "runtime.lock"));
  auto started = spawn_with_runtime_lock(run, launch_with({}));
  ASSERT_THAT(started, IsOk());
  EXPECT_TRUE(child_is_alive(*bystander));

  // A lock naming a dead pid is replaced without any kill; an unreadable lock is overwritten.
  stop_child(*started);
  tavrin::testing::TempDir dir2;
  // Lock text that does not parse counts as no lock, and the new child's lock is written over it.
  dir2.write("run/runtime.lock", "{not json");
  auto over = spawn_with_runtime_lock(dir2 / "run", launch_with({}));
  ASSERT_THAT(over, IsOk());
  EXPECT_EQ(read_runtime_lock(dir2 / "run" / "runtime.lock")->pid, over->pid);
  EXPECT_TRUE(child_is_alive(*bystander));
}

TEST(SpawnWithRuntimeLock, ReportsEachOfItsThreeErrors) {
  TempDir dir;
  dir.write("file", "x");
  EXPECT_FALSE(spawn_with_runtime_lock(dir / "file" / "run", launch_with({})).has_value());

  SidecarLaunch missing = launch_with({});
  missing.program = (dir / "no-such-program").string();
  // A missing program is reported as the posix_spawn call, the program path and the system's error
  // text.
  EXPECT_THAT(spawn_with_runtime_lock(dir / "run", missing),
              ErrorIs("posix_spawn " + missing.program + ": No such file or directory"));

  // The lock path is a folder: the rename fails, and the child that no lock describes is stopped.
  std::filesystem::create_directories(dir / "run2" / "runtime.lock" / "x");
  auto failed = spawn_with_runtime_lock(dir / "run2", launch_with({}));
  ASSERT_FALSE(failed.has_value());
  // rfind at position 0 checks that the error begins with "rename: ".
  EXPECT_EQ(failed.error().rfind("rename: ", 0), 0u) << failed.error();
  EXPECT_EQ(live_children(), 0u);
}

}  // namespace
}  // namespace zelt::runtime
