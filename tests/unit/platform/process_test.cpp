#include "platform/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "support/matchers.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::platform {
namespace {

using tavrin::testing::TempDir;

TEST(ProcessListing, DescribesOwnProcess) {
  auto self = process_by_pid(current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->exe, executable_path().value().string());
  EXPECT_NE(self->cmd.find(self->exe.substr(self->exe.rfind('/') + 1)), std::string::npos);
  ASSERT_TRUE(self->created);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(*self->created, now_ms + 1000);
  EXPECT_GT(*self->created, now_ms - 3'600'000);  // started within the hour
  EXPECT_EQ(process_by_pid(current_pid())->created, self->created);  // stable across reads

  bool listed = false;
  for (const auto& rec : list_processes()) listed |= rec == *self;
  EXPECT_TRUE(listed);
  EXPECT_FALSE(process_by_pid(0));
}

TEST(ChildProcess, ZombieIsDeadAndStatusIsKeptAfterReaping) {
  TempDir dir;
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {"--exit", "7"}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  // Not yet reaped: a zombie, which counts as dead.
  ASSERT_TRUE(tavrin::testing::wait_until([&] { return !pid_is_alive(pid); }));
  EXPECT_THAT(child->wait(), IsOkAndHolds(ExitStatus{7, 0}));
  EXPECT_THAT(child->try_wait(), IsOkAndHolds(std::optional<ExitStatus>(ExitStatus{7, 0})));
}

// The handle names the child itself: it shows the end of a child no one has reaped yet, and a handle on a
// reaped pid cannot be had.
TEST(ProcessHandle, ShowsTheEndBeforeAnyReaping) {
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  auto handle = ProcessHandle::open(pid);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->ended());
  child->kill();
  EXPECT_TRUE(tavrin::testing::wait_until([&] { return handle->ended(); }));
  EXPECT_FALSE(pid_is_alive(pid)) << "a zombie, not yet reaped";
  ASSERT_THAT(child->wait(), IsOk());
  EXPECT_TRUE(handle->ended());
  EXPECT_FALSE(ProcessHandle::open(pid)) << "reaped";
}

// The kernel's socket diagnostics list the same listeners as /proc/net/tcp and tcp6, of both families, and
// only those on the port asked for, each with a cookie.
TEST(ListeningSockets, TheDiagnosticsAgreeWithTheTable) {
  const int v4 = tavrin::testing::listen_on_loopback(0, 8);
  ASSERT_GE(v4, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t v4_port = ntohs(a.sin_port);
  // A dual-stack listener: IPv4 connections reach it too.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ASSERT_EQ(::listen(v6, 8), 0);
  len = sizeof b;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&b), &len);
  const uint16_t v6_port = ntohs(b.sin6_port);

  for (uint16_t port : {v4_port, v6_port}) {
    SCOPED_TRACE(port);
    const auto found = listening_sockets(port);
    ASSERT_TRUE(found) << "socket diagnostics unavailable";
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(std::vector<uint64_t>{found->front().inode}, listening_socket_inodes(port));
    EXPECT_NE(found->front().cookie, 0u);
  }
  EXPECT_NE(listening_sockets(v4_port)->front().cookie, listening_sockets(v6_port)->front().cookie);
  ::close(v4);
  ::close(v6);
  EXPECT_EQ(listening_sockets(v4_port), std::vector<ListeningSocket>{});
}

TEST(ProcessTrees, SeveralTreesGoFromOneCall) {
  TempDir dir;
  std::vector<ChildProcess> roots;
  std::vector<uint32_t> members;
  for (const char* name : {"a", "b"}) {
    const std::string file = (dir / name).string();
    auto child = ChildProcess::spawn({TEST_CHILD_PATH,
                                      {"--spawn", TEST_CHILD_PATH, "--write-pid", file, "--end"},
                                      {},
                                      std::nullopt,
                                      StdinMode::Null});
    ASSERT_THAT(child, IsOk());
    ASSERT_TRUE(tavrin::testing::wait_until([&] { return std::filesystem::exists(file); }));
    members.push_back(static_cast<uint32_t>(child->pid()));
    members.push_back(static_cast<uint32_t>(std::stoul(tavrin::testing::read_text(file))));
    roots.push_back(std::move(*child));
  }
  signal_trees({members[0], members[2]}, TreeSignal::Terminate);
  for (uint32_t pid : members)
    EXPECT_TRUE(tavrin::testing::wait_until([&] { return !pid_is_alive(pid); }, std::chrono::seconds(5))) << pid;
  for (auto& root : roots) (void)root.wait();
}

TEST(ProcessTrees, OwnChildrenAreListedWithTheirProgramName) {
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  const auto children = own_children();
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  EXPECT_EQ(executable_name(pid), std::filesystem::path(TEST_CHILD_PATH).filename().string());
  EXPECT_EQ(std::find(children.begin(), children.end(), current_pid()), children.end());
  child->kill();
  (void)child->wait();
  EXPECT_EQ(executable_name(pid), "");
}

TEST(ChildProcess, EnvironmentOverlayWorkingDirAndSpawnError) {
  TempDir dir;
  setenv("TAVRIN_TEST_INHERITED", "parent", 1);
  auto child = ChildProcess::spawn({TEST_CHILD_PATH,
                                    {"--write-env", "A", "a.txt", "--write-env", "TAVRIN_TEST_INHERITED", "i.txt"},
                                    {{"A", "first"}, {"A", "second"}},
                                    dir.path(),
                                    StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(tavrin::testing::await_file(dir / "a.txt"), "second");
  EXPECT_EQ(tavrin::testing::await_file(dir / "i.txt"), "parent");
  EXPECT_EQ(getpgid(child->pid()), child->pid());  // a process group of its own
  child->kill();
  EXPECT_THAT(child->wait(), IsOkAndHolds(ExitStatus{128 + SIGKILL, SIGKILL}));

  auto missing = ChildProcess::spawn({(dir / "no-such-program").string(), {}, {}, std::nullopt, StdinMode::Null});
  EXPECT_THAT(missing, ErrorIs("posix_spawn " + (dir / "no-such-program").string() + ": No such file or directory"));
}

// A running copy of a small program whose file is then left alone, replaced (as an upgrade does) or removed.
TEST(ExecutableFile, NamesTheFileAStartWouldRunOrFails) {
  namespace fs = std::filesystem;
  enum class Then { Keep, ReplaceWithProgram, Remove, ReplaceWithFolder, ReplaceWithText };
  struct Case {
    const char* name;
    std::string file_name;
    Then then;
    bool found;
  };
  const std::vector<Case> cases = {
      {"in place", "prog", Then::Keep, true},
      {"replaced by a new program", "prog", Then::ReplaceWithProgram, true},
      {"removed", "prog", Then::Remove, false},
      {"a folder in its place", "prog", Then::ReplaceWithFolder, false},
      {"a file that cannot run in its place", "prog", Then::ReplaceWithText, false},
      {"a name that ends like the mark, in place", "prog (deleted)", Then::Keep, true},
      {"a name that ends like the mark, replaced", "prog (deleted)", Then::ReplaceWithProgram, true},
      {"a name that ends like the mark, removed", "prog (deleted)", Then::Remove, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path program = dir / c.file_name;
    fs::copy_file("/bin/sleep", program);
    auto child = ChildProcess::spawn({program.string(), {"30"}, {}, std::nullopt, StdinMode::Null});
    ASSERT_THAT(child, IsOk());
    if (c.then != Then::Keep) fs::remove(program);
    if (c.then == Then::ReplaceWithProgram) fs::copy_file("/bin/true", program);
    if (c.then == Then::ReplaceWithFolder) fs::create_directory(program);
    if (c.then == Then::ReplaceWithText) dir.write(c.file_name, "not a program");

    auto file = executable_file_of(static_cast<uint32_t>(child->pid()));
    if (c.found) {
      EXPECT_THAT(file, IsOkAndHolds(program));
    } else {
      EXPECT_THAT(file, ErrorIs("the program file " + program.string() +
                                " was removed while running and no program took its place"));
    }
    child->kill();
    (void)child->wait();
  }
  EXPECT_THAT(executable_file(), IsOkAndHolds(fs::read_symlink("/proc/self/exe")));
}

TEST(Net, FreePortAndConnect) {
  auto port = free_loopback_port();
  ASSERT_THAT(port, IsOk());
  EXPECT_NE(*port, 0);
  EXPECT_FALSE(tcp_connect("127.0.0.1", *port, std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace tavrin::platform
