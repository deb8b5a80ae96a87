/*
 * Tests of process control on real children started by spawn_with_runtime_lock, which writes a
 * runtime lock in dir/run. stop_child and terminate_child send SIGTERM and force after a grace.
 * The stop reaches grandchildren, and the lock is removed only if it still names the child.
 * Further tests cover identity_proven for an engine run as a script, child_is_alive after exit,
 * and the helpers that build the model server's arguments, working folder and environment.
 */
#include "zelt-runtime-manager/process_control.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST(TerminateChild, ForcesAChildThatIgnoresSigtermAfterTheGrace) {
  TempDir dir;
  // With --ignore-term the helper writes its pid once SIGTERM is ignored, so the stop below has to
  // force.
  auto child = spawn_with_runtime_lock(dir / "run", test_child_launch({"--ignore-term", "--write-pid", (dir / "ready").string()}));
  ASSERT_THAT(child, IsOk());
  ASSERT_FALSE(await_file(dir / "ready").empty());  // SIGTERM is ignored from here on
  const uint32_t pid = child->pid;

  const auto start = std::chrono::steady_clock::now();
  stop_child(*child);
  const auto took = std::chrono::steady_clock::now() - start;

  // Between 2.9 s and 4.5 s: the grace of about 3 s elapses before the forced kill.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_FALSE(child->process.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "runtime.lock"));
  // After the stop, child_is_alive does not look at the old pid, which the system may by then have
  // reused.
  EXPECT_FALSE(child_is_alive(*child));  // the kept pid is not consulted again
}

TEST(TerminateChild, PoliteStopReachesTheGrandchildAndEndsEarly) {
  TempDir dir;
  auto child = spawn_with_runtime_lock(
      dir / "run", test_child_launch({"--spawn", TEST_CHILD_PATH, "--write-pid", (dir / "grandchild").string(), "--end"}));
  ASSERT_THAT(child, IsOk());
  const std::string grandchild_text = await_file(dir / "grandchild");
  ASSERT_FALSE(grandchild_text.empty());
  const auto grandchild = static_cast<uint32_t>(std::stoul(grandchild_text));
  ASSERT_TRUE(pid_is_alive(grandchild));

  const auto start = std::chrono::steady_clock::now();
  // Ending under 2 s with a 3 s grace shows that SIGTERM was obeyed and nothing was forced.
  terminate_child(*child, std::chrono::seconds(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The grandchild is re-parented to init (or our sub-reaper) once its parent dies; either way it ends.
  EXPECT_TRUE(wait_until([&] { return !pid_is_alive(grandchild); }));
}

TEST(TerminateChild, KeepsALockThatNamesAnotherProcess) {
  TempDir dir;
  auto child = spawn_with_runtime_lock(dir / "run", test_child_launch({}));
  ASSERT_THAT(child, IsOk());
  // The same lock with pid + 1, so it no longer names the child.
  RuntimeLockfile other = *read_runtime_lock(child->lock_path);
  other.pid += 1;
  ASSERT_TRUE(write_runtime_lock(other, child->lock_path));
  stop_child(*child);
  // stop_child must leave a lock that names another process exactly as it was.
  EXPECT_EQ(read_runtime_lock(child->lock_path), other);

  // With the process already gone only the lock is handled.
  remove_file_quietly(child->lock_path);
  // A second stop on a child that is already stopped must not recreate the lock.
  stop_child(*child);
  EXPECT_FALSE(std::filesystem::exists(child->lock_path));
}

// An engine installed as a script: its executable is the interpreter, and the program is the interpreter's first
// argument, which must name the lock's binary exactly.
TEST(IdentityProven, AcceptsAScriptByTheInterpretersFirstArgumentOnly) {
  TempDir dir;
  const std::filesystem::path folder = dir / "install" / "qz-engine";
  std::filesystem::create_directories(folder);
  // The script has the same name as its folder, as an engine's main program does.
  const std::string runner = (folder / "qz-engine").string();
  {
    std::ofstream out(runner);
    out << "#!/bin/sh\nsleep 30\n";  // sh stays: argv is /bin/sh, the script, nothing else
  }
  // owner_all includes execute, so the kernel runs the script through the interpreter on its first
  // line.
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  auto child = tavrin::platform::ChildProcess::spawn({runner, {}, {}, std::nullopt, tavrin::platform::StdinMode::Null});
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  std::optional<int64_t> created;
  // The kernel runs the interpreter in place of the script: wait until the process shows it.
  ASSERT_TRUE(wait_until([&] {
    // Until exec completes, the process may still show the pre-exec image; the loop waits until
    // the first argument is the script and takes the creation time from the same pass.
    const auto record = process_by_pid(pid);
    created = record ? record->created : std::nullopt;
    const auto args = tavrin::platform::process_arguments(pid);
    return record && args.size() >= 2 && args[1] == runner;
  }));
  ASSERT_TRUE(created);

  struct Case {
    const char* name;
    std::string exe;
    int64_t created_offset_ms;
    std::optional<std::string> install_dir;
    bool proven;
  };
  // The script path must be the interpreter's first argument exactly: a prefix, a longer name or
  // another file of the same folder fails. Starts 4000 ms off pass and 5001 ms fail under
  // kLockStartTolerance, and an install folder is checked when one is given.
  const std::vector<Case> cases = {
      {"the interpreter's first argument is the binary", runner, 0, std::nullopt, true},
      {"and it lies in the install folder", runner, 0, (dir / "install").string(), true},
      {"started 4 s from the lock's time", runner, -4000, std::nullopt, true},
      {"started more than 5 s from the lock's time", runner, -5001, std::nullopt, false},
      {"the binary is only part of the argument", runner.substr(0, runner.size() - 1), 0, std::nullopt, false},
      {"the argument is only part of the binary", runner + "-old", 0, std::nullopt, false},
      {"another program of the same folder", (folder / "qz-helper").string(), 0, std::nullopt, false},
      {"outside the install folder", runner, 0, (dir / "elsewhere").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_proven(
                  ExpectedProcess{pid, c.exe, *created + c.created_offset_ms, kLockStartTolerance, c.install_dir}),
              c.proven);
  }
  child->kill();
  (void)child->wait();
}

TEST(ChildIsAlive, TurnsFalseOnceTheChildHasExited) {
  TempDir dir;
  // The helper exits with status 0 at once; child_is_alive must turn false and clear process.
  auto child = spawn_with_runtime_lock(dir / "run", test_child_launch({"--exit", "0"}));
  ASSERT_THAT(child, IsOk());
  EXPECT_TRUE(wait_until([&] { return !child_is_alive(*child); }));
  EXPECT_FALSE(child->process.has_value());
}

TEST(ModelServerHelpers, FakeServerTakesThePortAndNoWorkingDir) {
  // The port alone is passed only when the path has the fake server's folder name in exactly this
  // case; otherwise the argument is "serve".
  EXPECT_EQ(model_server_args("/x/fake_ollama/bin", 52000), std::vector<std::string>{"52000"});
  EXPECT_EQ(model_server_args("/opt/tavrin/ollama-runtime/ollama", 52000), std::vector<std::string>{"serve"});
  EXPECT_EQ(model_server_args("/x/Fake_Ollama", 52000), std::vector<std::string>{"serve"});
  // The working folder is the executable's parent, except for the fake server and a bare name with
  // no folder, which get none.
  EXPECT_EQ(model_server_workdir("/x/fake_ollama"), std::nullopt);
  EXPECT_EQ(model_server_workdir("/opt/tavrin/ollama-runtime/ollama"),
            std::filesystem::path("/opt/tavrin/ollama-runtime"));
  EXPECT_EQ(model_server_workdir("ollama"), std::nullopt);
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(model_server_env(52000, "/data/models"),
            (Env{{"OLLAMA_HOST", "127.0.0.1:52000"}, {"OLLAMA_MODELS", "/data/models"}}));
}

}  // namespace
}  // namespace zelt::runtime
