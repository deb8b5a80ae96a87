// scripts/private_session.sh and scripts/end_leftovers.sh together: how the test command finds what its cases left
// running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The processes whose environment holds `entry`, exactly.
std::string carrying(const std::string& entry) {
  return testing::run_command("grep -lzxF -- '" + entry + "' /proc/[0-9]*/environ 2>/dev/null");
}

// CTest kills a case at its time-out, so the case's private session never runs its clean-up, and what it started
// outlives it (the keyring daemon leaves its session and outlives its bus). The session keeps the suite's mark
// beside a HOME of its own, so the suite's sweep by that mark ends it.
TEST(Leftovers, WhatAKilledPrivateSessionLeftIsEndedByTheSuitesMark) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0 && std::system("unshare -r -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespace can be made here";
  testing::TempDir dir;
  const std::string mark = "TAVRIN_TEST_RUN=" + dir.path().string();
  const fs::path pid_file = dir / "detached.pid";

  std::vector<std::string> env_strings{mark};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TAVRIN_TEST_RUN=")) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Inside: a process that leaves its session, then a wait that the test cuts short.
  const std::string script = TAVRIN_SCRIPTS_DIR "/private_session.sh";
  std::vector<std::string> args = {
      script, "bash", "-c", "setsid sleep 120 </dev/null >/dev/null 2>&1 & echo $! >\"$0\"; exec sleep 120",
      pid_file.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // In a process group of its own, so that the test ends what is left of it whatever the sweep does, and with no
  // hold on the test's own output, which CTest waits for.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t session = -1;
  const int spawned = posix_spawn(&session, script.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);

  pid_t detached = -1;
  const auto alive = [&] { return detached > 0 && platform::pid_is_alive(static_cast<uint32_t>(detached)); };
  const bool started = testing::wait_until(
      [&] {
        if (!fs::exists(pid_file)) return false;
        detached = std::atoi(testing::read_text(pid_file).c_str());
        return detached > 0;
      },
      std::chrono::seconds(20));
  ::kill(session, SIGKILL);  // as CTest ends a case at its time-out
  ::waitpid(session, nullptr, 0);
  const auto end_what_is_left = [&] {
    ::kill(-session, SIGKILL);
    if (alive()) ::kill(detached, SIGKILL);
  };
  if (!started || !alive()) end_what_is_left();
  ASSERT_TRUE(started) << "the session did not start its program";
  ASSERT_TRUE(alive()) << "gone before the sweep: nothing is tested";

  (void)testing::run_command(TAVRIN_SCRIPTS_DIR "/end_leftovers.sh '" + mark + "'");
  EXPECT_TRUE(testing::wait_until([&] { return !alive(); }, std::chrono::seconds(5)))
      << "the process the session left is still running";
  EXPECT_TRUE(testing::wait_until([&] { return carrying(mark).empty(); }, std::chrono::seconds(5)))
      << "still carrying the mark:\n" << carrying(mark);
  end_what_is_left();
}

}  // namespace
}  // namespace tavrin
