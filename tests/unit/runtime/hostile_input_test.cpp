// What a hostile or unlucky user can put in the data folder (lock files naming strangers, FIFOs, links, huge
// files), and what a slow network can do to a probe: nothing outside the shell's own children is signalled,
// nothing blocks, and every wait keeps to its budget.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/time.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/ports.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "unit/runtime/test_child_launch.h"
#include "zelt-runtime-manager/instance_lock.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace zelt::runtime {
namespace {

namespace fs = std::filesystem;
namespace platform = tavrin::platform;
using tavrin::testing::await_file;
using tavrin::testing::BlackHole;
using tavrin::testing::read_text;
using tavrin::testing::TempDir;
using tavrin::testing::wait_until;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since start; the timing checks below use it so that a
// change to the wall clock cannot stretch or shrink a measured wait.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Creation time of a live process; it has no fallback, so it assumes both the process record and
// its creation time can be read.
int64_t created_of(uint32_t pid) { return process_by_pid(pid).value().created.value(); }

// Starts the test helper with stdin tied to null; a failed spawn is recorded as a test failure
// through EXPECT_TRUE.
platform::ChildProcess spawn_child(std::vector<std::string> args) {
  auto child = platform::ChildProcess::spawn({TEST_CHILD_PATH, std::move(args), {}, std::nullopt,
                                              platform::StdinMode::Null});
  EXPECT_TRUE(child);
  return std::move(*child);
}

// The hostile shapes a lock or state file can take.
enum class Shape { Fifo, LinkToDevZero, Huge };

// Clears whatever already sits at the path (remove_all, so even a folder) and creates the parent
// folders before making the shape, so one path can be reused for each shape in turn.
void plant(const fs::path& path, Shape shape) {
  fs::remove_all(path);
  fs::create_directories(path.parent_path());
  switch (shape) {
    case Shape::Fifo:
      // ASSERT inside a void helper returns only from plant; the calling test carries on.
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Shape::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Shape::Huge: {
      // The file starts with a single brace, so a reader that accepted it would begin to parse it;
      // resize_file then pads it to 100u << 20 = 104,857,600 bytes.
      std::ofstream(path) << "{";
      fs::resize_file(path, 100u << 20);  // sparse: 100 MB to read, nothing on disk
      break;
    }
  }
}

// Shared by three tests: every reader of a lock or state file must cope with each of these shapes.
const std::pair<const char*, Shape> kShapes[] = {
    {"FIFO", Shape::Fifo}, {"link to /dev/zero", Shape::LinkToDevZero}, {"100 MB", Shape::Huge}};

// A reader that opened the FIFO would wait for a writer, and one that followed the link would read
// zeros without end, so the 500 ms budget is what shows that each shape is refused before any
// read.
TEST(StateFileReads, RefuseWhatIsNotASmallRegularFile) {
  TempDir dir;
  for (const auto& [name, shape] : kShapes) {
    SCOPED_TRACE(name);
    plant(dir / "runtime.lock", shape);
    const auto start = Clock::now();
    // FinalLink::Refuse is what rejects the final link to /dev/zero; read_runtime_lock must refuse
    // all three shapes by its own rules as well.
    EXPECT_FALSE(platform::read_state_file(dir / "runtime.lock", platform::FinalLink::Refuse).has_value());
    EXPECT_FALSE(read_runtime_lock(dir / "runtime.lock"));
    EXPECT_LT(since(start), std::chrono::milliseconds(500));
  }
  // Boundary of the size cap: exactly kStateFileCap bytes is accepted, and one byte more is
  // refused.
  dir.write("cap", std::string(platform::kStateFileCap, 'x'));
  EXPECT_THAT(platform::read_state_file(dir / "cap", platform::FinalLink::Refuse), IsOk());
  dir.write("cap", std::string(platform::kStateFileCap + 1, 'x'));
  EXPECT_FALSE(platform::read_state_file(dir / "cap", platform::FinalLink::Refuse).has_value());
}

// write_runtime_lock goes through runtime.lock.tmp; whatever already sits at that name must be
// replaced, not followed or appended to.
TEST(TemporaryFiles, APlantedLinkOrStaleFileIsNeverWrittenThrough) {
  TempDir dir;
  dir.write("victim", "precious");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&](const fs::path& t) { fs::create_symlink(dir / "victim", t); }},
      {"link to nowhere", [&](const fs::path& t) { fs::create_symlink(dir / "made-by-link", t); }},
      {"stale file", [&](const fs::path& t) { std::ofstream(t) << "half a lock"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a lock, so the pid 7 read back below comes from this case's write.
    fs::remove(dir / "runtime.lock");
    c.plant(dir / "runtime.lock.tmp");
    // Lock for pid 7; the other fields only need to be valid for the lock to be written.
    ASSERT_THAT(write_runtime_lock({7, 9000, "/bin/x", "0.1.0", "2026-01-01T00:00:00.000Z", "id"}, dir / "runtime.lock"),
                IsOk());
    // A write through the link would have overwritten the victim or created made-by-link.
    EXPECT_EQ(read_text(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "made-by-link"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "runtime.lock")));
    EXPECT_EQ(read_runtime_lock(dir / "runtime.lock")->pid, 7u);
    // symlink_status also sees a dangling link, so this proves the temporary name is gone in every
    // form.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "runtime.lock.tmp")));
  }
}

// identity_proven is the gate before any signal; each case changes one fact of the live child and
// states whether the match still holds.
TEST(IdentityChecklist, OnlyAProvenProcessMayBeSignalled) {
  auto child = spawn_child({});
  const auto pid = static_cast<uint32_t>(child.pid());
  const int64_t created = created_of(pid);
  const std::string exe = TEST_CHILD_PATH;
  const std::string folder = fs::path(exe).parent_path().string();
  const uint32_t self = platform::current_pid();
  struct Case {
    const char* name;
    ExpectedProcess expected;
    bool proven;
  };
  // The tolerance is inclusive: 5000 ms off passes and 5001 ms fails, in either direction. An
  // unknown start time never proves. Pid 0, pid 1, this process and its parent are refused even
  // with matching data and, for pid 1, a tolerance of a billion ms.
  const std::vector<Case> cases = {
      {"the process as started", {pid, exe, created, 5000, folder}, true},
      {"start time 5000 ms off", {pid, exe, created + 5000, 5000, std::nullopt}, true},
      {"start time 5001 ms off", {pid, exe, created - 5001, 5000, std::nullopt}, false},
      {"unknown start time", {pid, exe, std::nullopt, 5000, std::nullopt}, false},
      {"another executable", {pid, "/bin/sleep", created, 5000, std::nullopt}, false},
      {"outside the install folder", {pid, exe, created, 5000, "/opt/elsewhere"}, false},
      {"pid 0", {0, exe, created, 5000, std::nullopt}, false},
      {"pid 1", {1, process_by_pid(1) ? process_by_pid(1)->exe : exe,
                 process_by_pid(1) ? process_by_pid(1)->created : created, 1'000'000'000, std::nullopt}, false},
      {"this process", {self, process_by_pid(self)->exe, created_of(self), 0, std::nullopt}, false},
      {"its parent", {static_cast<uint32_t>(getppid()), process_by_pid(getppid())->exe,
                      process_by_pid(getppid())->created, 0, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_proven(c.expected), c.proven);
  }
  // The parent of the test process is protected, while a child it spawned is not.
  EXPECT_TRUE(platform::is_protected_pid(static_cast<uint32_t>(getppid())));
  EXPECT_FALSE(platform::is_protected_pid(pid));
  // Kill, then wait, so the child is reaped and no zombie remains.
  child.kill();
  (void)child.wait();
}

// A runtime lock is outside input. Whatever process it names, the retire step signals nothing but a side
// process of the program being started; start-up goes on. (Pid 1 is tried by the end-to-end test, inside a
// pid namespace of its own.)
TEST(RetireStep, HostileLocksGetNothingSignalled) {
  // Each case writes a lock that names a real process; start-up must succeed and signal none of
  // them.
  TempDir dir;
  // A stranger running another program, and a group leader with a member of its group.
  auto stranger = platform::ChildProcess::spawn({"/bin/sleep", {"600"}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(stranger);
  // The leader spawns a member of the same program and writes the member's pid to a file;
  // await_file blocks until that file exists.
  auto leader = spawn_child({"--spawn", TEST_CHILD_PATH, "--write-pid", (dir / "member").string(), "--end"});
  const auto member = static_cast<uint32_t>(std::stoul(await_file(dir / "member")));
  const auto stranger_pid = static_cast<uint32_t>(stranger->pid());
  const auto leader_pid = static_cast<uint32_t>(leader.pid());
  const auto parent = static_cast<uint32_t>(getppid());
  const auto self = platform::current_pid();

  // `binary_path` is a substring of the named process's command line, as the old matching rule wanted.
  auto lock_for = [](uint32_t pid, std::string binary, int64_t started) {
    // Fields of the lock: pid, 9000, the binary, a version, the start time as RFC 3339 text, an
    // id.
    return RuntimeLockfile{pid, 9000, std::move(binary), "0.1.0", tavrin::format_rfc3339_millis(started), "id"};
  };
  // Wall-clock milliseconds since the epoch, in the same form the lock's start time is written in.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::string text;
  };
  // Each lock fails the identity check in a different way: the wrong start time for the parent, a
  // protected pid for the shell, a different program for the stranger, and a start 60,000 ms off
  // for the leader, well past the tolerance; the last entry cannot be parsed at all.
  const std::vector<Case> cases = {
      {"the shell's parent", runtime_lock_text(lock_for(parent, process_by_pid(parent)->exe, now))},
      {"the shell itself", runtime_lock_text(lock_for(self, process_by_pid(self)->exe, created_of(self)))},
      {"a stranger, matching start time", runtime_lock_text(lock_for(stranger_pid, "sleep", created_of(stranger_pid)))},
      {"a stranger, other start time", runtime_lock_text(lock_for(stranger_pid, "sleep", now - 3'600'000))},
      {"a group leader of the same program, started long before",
       runtime_lock_text(lock_for(leader_pid, TEST_CHILD_PATH, created_of(leader_pid) + 60'000))},
      {"garbage", "\x01\x02 not a lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the lock left behind by the previous case.
    dir.write("run/runtime.lock", c.text);
    auto started = spawn_with_runtime_lock(dir / "run", test_child_launch({}));
    ASSERT_THAT(started, IsOk());
    // The lock now names the side process that has just been started, so the hostile one was
    // replaced.
    EXPECT_EQ(read_runtime_lock(dir / "run" / "runtime.lock")->pid, started->pid);
    // stop_child also removes the lock, since the lock names this child, so the next case starts
    // from only its own planted text.
    stop_child(*started);
  }
  // The same start-up over the hostile file shapes.
  for (const auto& [name, shape] : kShapes) {
    SCOPED_TRACE(name);
    plant(dir / "run" / "runtime.lock", shape);
    auto started = spawn_with_runtime_lock(dir / "run", test_child_launch({}));
    ASSERT_THAT(started, IsOk());
    EXPECT_EQ(read_runtime_lock(dir / "run" / "runtime.lock")->pid, started->pid);
    stop_child(*started);
  }
  // The stranger, the leader and its member are still alive after all the rounds, which proves
  // none of them was signalled.
  for (uint32_t pid : {stranger_pid, leader_pid, member}) EXPECT_TRUE(pid_is_alive(pid)) << pid;
  ::kill(static_cast<pid_t>(member), SIGKILL);
  // Cleanup: the member first, because killing the leader does not reach the member.
  leader.kill();
  (void)leader.wait();
  stranger->kill();
  (void)stranger->wait();
}

// Killing the side process alone does not signal its children, so the grandchild can only die if
// the manager, on finding the side process dead, takes its group with it.
TEST(LostSideProcess, ItsGroupGoesWithIt) {
  TempDir dir;
  auto started = spawn_with_runtime_lock(
      dir / "run", test_child_launch({"--fork-child", (dir / "grandchild").string()}));
  ASSERT_THAT(started, IsOk());
  const auto grandchild = static_cast<uint32_t>(std::stoul(await_file(dir / "grandchild")));
  // The side process dies on its own (killed from outside); the sweep finds it dead.
  ::kill(static_cast<pid_t>(started->pid), SIGKILL);
  // child_is_alive is the sweep that sees the side process dead.
  ASSERT_TRUE(wait_until([&] { return !child_is_alive(*started); }));
  EXPECT_TRUE(wait_until([&] { return !pid_is_alive(grandchild); }, std::chrono::seconds(2)));
  // With the process already gone, this only handles the lock.
  stop_child(*started);
}

// acquire_instance_lock must replace each hostile shape within one second with a fresh regular
// file holding this process's own text, and get a handle on it.
TEST(InstanceLock, FilesThatAreNoLockAreReplacedAtOnce) {
  TempDir dir;
  // The text expected after each take-over: this process's pid and creation time.
  const std::string own = instance_lock_text(platform::current_pid(), created_of(platform::current_pid()));
  for (const auto& [name, shape] : kShapes) {
    SCOPED_TRACE(name);
    plant(dir / "instance.lock", shape);
    const auto start = Clock::now();
    auto result = acquire_instance_lock(dir / "instance.lock");
    EXPECT_LT(since(start), std::chrono::seconds(1));
    EXPECT_FALSE(result.held);
    EXPECT_TRUE(result.handle);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "instance.lock")));
    EXPECT_EQ(read_text(dir / "instance.lock"), own);
    fs::remove(dir / "instance.lock");
  }
  // A second link to another file: replaced, the other file untouched.
  dir.write("elsewhere", "keep");
  // A hard link shares its data with elsewhere, so writing in place would change elsewhere; it
  // stays "keep" only if the lock is replaced by a new file.
  fs::create_hard_link(dir / "elsewhere", dir / "instance.lock");
  EXPECT_TRUE(acquire_instance_lock(dir / "instance.lock").handle);
  EXPECT_EQ(read_text(dir / "elsewhere"), "keep");
}

// Ten copies start together over the lock of a copy that died: exactly one wins every round, and each loser
// names the winner.
TEST(InstanceLock, TenCopiesOverAStaleLockLeaveExactlyOneRunning) {
  // The lock holds the text of a copy that died; after each round the lock left behind is stale
  // again.
  TempDir dir;
  const int rounds = [] {
    const char* r = std::getenv("TAVRIN_LOCK_ROUNDS");
    // The number of rounds can be set through TAVRIN_LOCK_ROUNDS and defaults to 30; atoi yields 0
    // for text that is not a number, which runs no rounds.
    return r ? std::atoi(r) : 30;
  }();
  dir.write("instance.lock", "999999 1");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<platform::ChildProcess> copies;
    // The copies start as close together as possible; each reports in its own out file.
    for (int i = 0; i < 10; ++i)
      copies.push_back(spawn_child(
          {"--hold-instance-lock", (dir / "instance.lock").string(), (dir / ("out" + std::to_string(i))).string()}));
    std::vector<uint32_t> winners;
    std::vector<std::string> named;
    for (int i = 0; i < 10; ++i) {
      // The winner writes "acquired"; each loser writes "held <pid>".
      const std::string out = await_file(dir / ("out" + std::to_string(i)));
      if (out == "acquired") winners.push_back(static_cast<uint32_t>(copies[static_cast<size_t>(i)].pid()));
      else named.push_back(out);
      // Removing the out file keeps the next round's await_file from reading this round's result.
      fs::remove(dir / ("out" + std::to_string(i)));
    }
    ASSERT_EQ(winners.size(), 1u);
    // All nine losers must name the same pid, the winner's, as in "held 4120".
    EXPECT_EQ(named, std::vector<std::string>(9, "held " + std::to_string(winners[0])));
    // Every copy dies without its exit handler: the next round starts over a stale lock.
    for (auto& copy : copies) copy.kill();
    // Waiting reaps every copy before the next round begins.
    for (auto& copy : copies) (void)copy.wait();
  }
}

// BlackHole takes connections that never complete, so tcp_connect can only return by its budget or
// when cancelled.
TEST(BoundedConnect, KeepsToItsBudgetAndStopsWhenCancelled) {
  BlackHole hole;
  auto start = Clock::now();
  // Budget of 300 ms: at least 250 ms must pass, and less than 800 ms.
  EXPECT_FALSE(platform::tcp_connect("127.0.0.1", hole.port(), std::chrono::milliseconds(300)));
  EXPECT_GE(since(start), std::chrono::milliseconds(250));  // it really hung: the queue is full
  EXPECT_LT(since(start), std::chrono::milliseconds(800));

  std::atomic<bool> cancel{false};
  // Sets the cancel flag after 100 ms; a 5 s connect must notice it and return within 600 ms.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  start = Clock::now();
  EXPECT_FALSE(platform::tcp_connect("127.0.0.1", hole.port(), std::chrono::seconds(5), &cancel));
  EXPECT_LT(since(start), std::chrono::milliseconds(600));
  canceller.join();

  // A resolver that never answers in time (a host name whose DNS is black-holed) is bounded the same way.
  const platform::Resolver stuck = [](const std::string&, uint16_t) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::vector<platform::ResolvedAddress>{};
  };
  start = Clock::now();
  EXPECT_FALSE(platform::tcp_connect_with(stuck, "engine.invalid", 9000, std::chrono::milliseconds(300), nullptr));
  EXPECT_LT(since(start), std::chrono::milliseconds(800));
}

}  // namespace
}  // namespace zelt::runtime
