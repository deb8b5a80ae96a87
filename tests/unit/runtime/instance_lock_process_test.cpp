/*
 * Exercises acquire_instance_lock and release_instance_lock against real processes. The lock text
 * is a pid and a creation time, and own_lock_text gives what this process writes. The tests cover
 * creating the lock, replacing content that is stale or cannot be parsed, seeing another process's
 * flock and reporting its pid, taking over once that holder is killed, and deleting only a lock
 * whose text is this process's own. In one test the flock alone decides, even when the file names
 * a live copy of the same executable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zelt-runtime-manager/instance_lock.h"

namespace zelt::runtime {
namespace {

using tavrin::testing::await_file;
using tavrin::testing::read_text;
using tavrin::testing::TempDir;

// If the creation time cannot be read it is nullopt, and the text is just the pid.
std::string own_lock_text() {
  return instance_lock_text(tavrin::platform::current_pid(), process_by_pid(tavrin::platform::current_pid())->created);
}

TEST(AcquireInstanceLock, CreatesTheFileWithPidAndCreationTime) {
  TempDir dir;
  auto result = acquire_instance_lock(dir / "instance.lock");
  EXPECT_FALSE(result.held);
  EXPECT_TRUE(result.handle);
  EXPECT_EQ(read_text(dir / "instance.lock"), own_lock_text());
  // The space separating the two fields shows that the creation time was known and written.
  EXPECT_NE(read_text(dir / "instance.lock").find(' '), std::string::npos);

  // A missing folder: the shell goes on without a lock and writes nothing.
  auto no_folder = acquire_instance_lock(dir / "missing" / "instance.lock");
  EXPECT_FALSE(no_folder.held);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(AcquireInstanceLock, StaleFilesAreReplaced) {
  TempDir dir;
  // The helper exits and is waited for, so its pid names a process that has ended.
  auto dead = tavrin::platform::ChildProcess::spawn({TEST_CHILD_PATH, {"--exit", "0"}, {}, std::nullopt,
                                                    tavrin::platform::StdinMode::Null});
  ASSERT_TRUE(dead);
  const auto dead_pid = static_cast<uint32_t>(dead->pid());
  ASSERT_TRUE(dead->wait());
  // Letters, empty text, a dead pid and a negative pid must all count as stale and be replaced.
  for (const std::string& content : {std::string("letters only"), std::string(""), std::to_string(dead_pid) + " 1",
                                    std::string("-1 5")}) {
    SCOPED_TRACE(content);
    dir.write("instance.lock", content);
    auto result = acquire_instance_lock(dir / "instance.lock");
    EXPECT_FALSE(result.held);
    EXPECT_EQ(read_text(dir / "instance.lock"), own_lock_text());
    // Each case starts with only its own content.
    std::filesystem::remove(dir / "instance.lock");
  }
}

TEST(AcquireInstanceLock, AnotherProcessHoldingItIsSeen) {
  TempDir dir;
  // The holder takes the flock and writes "acquired" once it holds it.
  auto holder = tavrin::platform::ChildProcess::spawn(
      {TEST_CHILD_PATH, {"--hold-instance-lock", (dir / "instance.lock").string(), (dir / "out").string()}, {},
       std::nullopt, tavrin::platform::StdinMode::Null});
  ASSERT_TRUE(holder);
  ASSERT_EQ(await_file(dir / "out"), "acquired");

  // While the holder has the flock, the second attempt reports held with the holder's pid and gets
  // no handle.
  auto second = acquire_instance_lock(dir / "instance.lock");
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.holder_pid, static_cast<uint32_t>(holder->pid()));
  EXPECT_FALSE(second.handle);

  // Killed without its exit handler: the file stays, and the next launch takes over.
  holder->kill();
  // Killed by signal, the holder leaves its file in place; the next attempt still takes over
  // because the flock is gone with the process.
  ASSERT_TRUE(holder->wait());
  auto after = acquire_instance_lock(dir / "instance.lock");
  EXPECT_FALSE(after.held);
  EXPECT_EQ(read_text(dir / "instance.lock"), own_lock_text());
}

// A copy of this very program (same executable) that is alive but holds no flock: whatever the file says of
// it, the flock alone decides, so the file is taken over in place.
TEST(AcquireInstanceLock, OnlyTheFlockDecides) {
  TempDir dir;
  // The forked twin runs the same executable and stays alive, paused, until it is killed below.
  pid_t twin = fork();
  if (twin == 0) {
    for (;;) pause();
  }
  ASSERT_GT(twin, 0);
  const auto created = process_by_pid(static_cast<uint32_t>(twin))->created;
  ASSERT_TRUE(created);

  // The exact pid and time, a time 2000 ms off, and a pid alone would all be judged held by
  // content (see instance_lock_test), yet with no flock the file is taken.
  for (const std::string& content : {instance_lock_text(static_cast<uint32_t>(twin), *created),
                                    instance_lock_text(static_cast<uint32_t>(twin), *created + 2000),
                                    std::to_string(twin)}) {
    SCOPED_TRACE(content);
    dir.write("instance.lock", content);
    auto result = acquire_instance_lock(dir / "instance.lock");
    EXPECT_FALSE(result.held);
    EXPECT_TRUE(result.handle);
    EXPECT_EQ(read_text(dir / "instance.lock"), own_lock_text());
  }

  // Kill, then waitpid, so the twin is reaped.
  kill(twin, SIGKILL);
  waitpid(twin, nullptr, 0);
}

// "1 5" names another process, so release leaves it in place; only this process's own text is
// deleted.
TEST(ReleaseInstanceLock, DeletesOnlyItsOwnLock) {
  TempDir dir;
  dir.write("instance.lock", "1 5");
  release_instance_lock(dir / "instance.lock");
  EXPECT_TRUE(std::filesystem::exists(dir / "instance.lock"));
  dir.write("instance.lock", own_lock_text());
  release_instance_lock(dir / "instance.lock");
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.lock"));
}

}  // namespace
}  // namespace zelt::runtime
