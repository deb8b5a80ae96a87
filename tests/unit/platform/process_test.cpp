/*
 * Tests the process layer against live Linux processes and sockets: reading process records,
 * spawning and reaping children, process handles, listening-socket diagnostics, how quiet loopback
 * connections have been, signalling process trees, and finding a running program's file. Most
 * tests start the helper program at TEST_CHILD_PATH through ChildProcess::spawn, probe it with the
 * platform queries, and poll with wait_until, because the kernel's state changes asynchronously.
 * Tests that start a child kill it where needed and wait on it before ending. The socket tests
 * bind to port 0 and read back the port the kernel chose, so each test gets a port of its own.
 */
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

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
  // The command line must contain the executable's base name: the text after the last '/', so
  // "/usr/bin/x" gives "x". With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole
  // string is used.
  EXPECT_NE(self->cmd.find(self->exe.substr(self->exe.rfind('/') + 1)), std::string::npos);
  ASSERT_TRUE(self->created);
  // The created time is compared with the wall clock in milliseconds since the epoch, which is the
  // unit it is expected in.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // One second of slack allows for the start time being rounded up from coarser clock ticks.
  EXPECT_LE(*self->created, now_ms + 1000);
  EXPECT_GT(*self->created, now_ms - 3'600'000);  // started within the hour
  // A second read must give exactly the same start time, not one recomputed with drift.
  EXPECT_EQ(process_by_pid(current_pid())->created, self->created);  // stable across reads

  bool listed = false;
  // The listing must hold a record equal to the whole self record, so every field must match the
  // record from process_by_pid.
  for (const auto& rec : list_processes()) listed |= rec == *self;
  EXPECT_TRUE(listed);
  // Pid 0 has no record.
  EXPECT_FALSE(process_by_pid(0));
}

TEST(ChildProcess, ZombieIsDeadAndStatusIsKeptAfterReaping) {
  TempDir dir;
  // The spawn fields are the program, its arguments, an environment overlay, a working directory
  // (nullopt keeps the parent's) and the stdin mode; here the child exits with code 7.
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {"--exit", "7"}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  // Not yet reaped: a zombie, which counts as dead.
  ASSERT_TRUE(tavrin::testing::wait_until([&] { return !pid_is_alive(pid); }));
  // ExitStatus{7, 0} means exit code 7 and no signal.
  EXPECT_THAT(child->wait(), IsOkAndHolds(ExitStatus{7, 0}));
  // After wait has reaped the child, try_wait still returns the kept status instead of failing on
  // a pid that is gone.
  EXPECT_THAT(child->try_wait(), IsOkAndHolds(std::optional<ExitStatus>(ExitStatus{7, 0})));
}

// The handle names the child itself: it shows the end of a child no one has reaped yet, and a handle on a
// reaped pid cannot be had.
TEST(ProcessHandle, ShowsTheEndBeforeAnyReaping) {
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  // The handle is opened while the child is still running, so it refers to that exact process.
  auto handle = ProcessHandle::open(pid);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->ended());
  child->kill();
  EXPECT_TRUE(tavrin::testing::wait_until([&] { return handle->ended(); }));
  // Ended but not yet waited on, the child is a zombie, and pid_is_alive already reports it as
  // dead.
  EXPECT_FALSE(pid_is_alive(pid)) << "a zombie, not yet reaped";
  ASSERT_THAT(child->wait(), IsOk());
  EXPECT_TRUE(handle->ended());
  EXPECT_FALSE(ProcessHandle::open(pid)) << "reaped";
}

// A listener of this process at `address` on a free port; IPv6 ones take IPv6 only unless `dual_stack`.
int listener_at(const char* address, bool dual_stack = false) {
  // Port 0 lets the kernel choose a free port; 8 is the listen backlog.
  if (!dual_stack) return tavrin::testing::listen_at(address, 0, 8);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Clearing IPV6_V6ONLY lets the socket accept IPv4 connections too. The port stays 0 because b
  // was zero-initialised.
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, address, &b.sin6_addr);
  // Any failure closes the socket and returns -1, which the caller asserts against.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel's socket diagnostics list the same listeners as /proc/net/tcp and tcp6, of both families, and
// only those on the port asked for, each with a cookie, its address, and for IPv6 whether it takes IPv4 too,
// which the table cannot tell.
TEST(ListeningSockets, TheDiagnosticsAgreeWithTheTable) {
  const struct {
    const char* address;
    bool dual_stack;
    // The expected v6_only value is nullopt for IPv4, where the option does not exist, and true
    // for IPv6 listeners made by listen_at.
    std::optional<bool> v6_only;
  } cases[] = {
      {"127.0.0.1", false, std::nullopt},
      {"127.0.0.2", false, std::nullopt},
      {"::1", false, true},
      {"::", false, true},
      {"::", true, false},  // IPv4 connections reach it too
  };
  std::vector<uint64_t> cookies;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.dual_stack ? " dual-stack" : ""));
    const int fd = listener_at(c.address, c.dual_stack);
    ASSERT_GE(fd, 0);
    const uint16_t port = tavrin::testing::local_port(fd);
    ListeningSocket expected;
    // An address containing ':' is taken as IPv6.
    expected.family = std::string(c.address).find(':') == std::string::npos ? AF_INET : AF_INET6;
    // inet_pton returns 1 on success and writes the raw address bytes into expected.address for
    // the byte-wise comparison below.
    ASSERT_EQ(::inet_pton(expected.family, c.address, expected.address.data()), 1);

    const auto found = listening_sockets(port);
    ASSERT_TRUE(found) << "socket diagnostics unavailable";
    // The port was just chosen by the kernel, so exactly one listener should be on it.
    ASSERT_EQ(found->size(), 1u);
    const ListeningSocket& seen = found->front();
    EXPECT_EQ(seen.family, expected.family);
    EXPECT_EQ(seen.address, expected.address);
    EXPECT_EQ(seen.v6_only, c.v6_only);
    EXPECT_NE(seen.cookie, 0u);
    cookies.push_back(seen.cookie);
    // The inode from the diagnostics must be the single inode that the /proc/net table lists for
    // this port.
    EXPECT_EQ(std::vector<uint64_t>{seen.inode}, listening_socket_inodes(port));
    ::close(fd);
    // Once the socket is closed the answer is an empty list, not nullopt, because the diagnostics
    // are still reachable.
    EXPECT_EQ(listening_sockets(port), std::vector<ListeningSocket>{});
  }
  // Sorting puts equal cookies next to each other, so adjacent_find finds any duplicate. Cookies
  // must differ even though a closed socket's port may be reused.
  std::sort(cookies.begin(), cookies.end());
  EXPECT_EQ(std::adjacent_find(cookies.begin(), cookies.end()), cookies.end()) << "a cookie came twice";
}

int connect_to_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// How long the server side has been silent, as the holder's connections to it see it: from a connection's
// opening until its first data, then from its latest data; the liveliest connection decides.
TEST(LoopbackConnections, QuietSinceTheLatestDataOfTheLiveliest) {
  const int listener = tavrin::testing::listen_on_loopback(0, 8);
  ASSERT_GE(listener, 0);
  const uint16_t port = tavrin::testing::local_port(listener);
  // Only connections owned by these pids count toward the quiet time.
  const std::vector<uint32_t> self = {current_pid()};
  EXPECT_EQ(loopback_connections_quiet_for(port, self), std::nullopt) << "no connection yet";

  const int client = connect_to_loopback(port);
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // 300 ms of silence, checked against 250 ms, leaves a margin for timer slack.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto quiet = loopback_connections_quiet_for(port, self);
  ASSERT_TRUE(quiet);
  EXPECT_GE(*quiet, std::chrono::milliseconds(250)) << "counted from the opening";
  EXPECT_LT(*quiet, std::chrono::seconds(5));

  // The server writes to the client, so the client's connection has just received data and its
  // quiet time restarts.
  ASSERT_EQ(::send(served, "x", 1, 0), 1);
  quiet = loopback_connections_quiet_for(port, self);
  ASSERT_TRUE(quiet);
  EXPECT_LT(*quiet, std::chrono::milliseconds(200)) << "data just arrived";

  // A second connection, opened later and silent, does not hide the first one's news, nor make it older.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int second = connect_to_loopback(port);
  const int second_served = ::accept(listener, nullptr, nullptr);
  quiet = loopback_connections_quiet_for(port, self);
  ASSERT_TRUE(quiet);
  // The answer is the shortest quiet time over all connections, and the new connection's opening
  // is now the most recent event.
  EXPECT_LT(*quiet, std::chrono::milliseconds(200)) << "the newest opening is the latest news";

  // What this end sends is no news from the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Data sent by the holder's own ends does not reset anything, so both connections stay quiet
  // about 300 ms after the second one opened.
  ASSERT_EQ(::send(client, "y", 1, 0), 1);
  ASSERT_EQ(::send(second, "y", 1, 0), 1);
  quiet = loopback_connections_quiet_for(port, self);
  ASSERT_TRUE(quiet);
  EXPECT_GE(*quiet, std::chrono::milliseconds(250));
  for (int fd : {client, served, second, second_served, listener}) ::close(fd);
}

// Another program's connection to the same server, however lively, says nothing of the holder's own: a browser
// tab on the engine's UI must not keep the window waiting on a page that stalled.
TEST(LoopbackConnections, OnlyTheHoldersConnectionsCount) {
  const int listener = tavrin::testing::listen_on_loopback(0, 8);
  ASSERT_GE(listener, 0);
  const uint16_t port = tavrin::testing::local_port(listener);
  const int own = connect_to_loopback(port);
  const int own_served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(own_served, 0);

  // The other program: connects, says so, and keeps its connection until it is ended.
  int ready[2];
  // The pipe carries a one-byte ready report from the forked child.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The forked child connects, reports 'y' or 'n', and then pauses forever, so it never returns
  // into the test framework. It only ends when killed.
  if (other == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    (void)!::write(ready[1], connected ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  // This read blocks until the child has tried to connect, so the accept below finds its
  // connection waiting.
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');
  const int other_served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(other_served, 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Data is sent only on the other program's connection.
  ASSERT_EQ(::send(other_served, "news", 4, 0), 4);
  // All three measurements are taken before the other program is killed, while its connection
  // still exists.
  const auto own_quiet = loopback_connections_quiet_for(port, {current_pid()});
  const auto other_quiet = loopback_connections_quiet_for(port, {static_cast<uint32_t>(other)});
  const auto both = loopback_connections_quiet_for(port, {current_pid(), static_cast<uint32_t>(other)});
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  ASSERT_TRUE(own_quiet);
  // The own connection has been silent since it opened more than 300 ms ago; the other program's
  // fresh data must not shorten that.
  EXPECT_GE(*own_quiet, std::chrono::milliseconds(250)) << "the other program's news counted";
  ASSERT_TRUE(other_quiet);
  EXPECT_LT(*other_quiet, std::chrono::milliseconds(200));
  ASSERT_TRUE(both);
  EXPECT_LT(*both, std::chrono::milliseconds(200));
  // With no holder pids there are no connections to measure, so the answer is nullopt.
  EXPECT_EQ(loopback_connections_quiet_for(port, {}), std::nullopt) << "no holder, no connection";
  for (int fd : {own, own_served, other_served, listener}) ::close(fd);
}

TEST(ProcessTrees, SeveralTreesGoFromOneCall) {
  TempDir dir;
  std::vector<ChildProcess> roots;
  std::vector<uint32_t> members;
  for (const char* name : {"a", "b"}) {
    const std::string file = (dir / name).string();
    // The helper starts a second copy of itself and writes that grandchild's pid to the file; the
    // test waits for the file to appear before reading it.
    auto child = ChildProcess::spawn({TEST_CHILD_PATH,
                                      {"--spawn", TEST_CHILD_PATH, "--write-pid", file, "--end"},
                                      {},
                                      std::nullopt,
                                      StdinMode::Null});
    ASSERT_THAT(child, IsOk());
    ASSERT_TRUE(tavrin::testing::wait_until([&] { return std::filesystem::exists(file); }));
    // members ends up as root a, grandchild a, root b, grandchild b, so members[0] and members[2]
    // are the two roots.
    members.push_back(static_cast<uint32_t>(child->pid()));
    members.push_back(static_cast<uint32_t>(std::stoul(tavrin::testing::read_text(file))));
    roots.push_back(std::move(*child));
  }
  // One call signals both trees, and each grandchild must end along with its root.
  signal_trees({members[0], members[2]}, TreeSignal::Terminate);
  for (uint32_t pid : members)
    EXPECT_TRUE(tavrin::testing::wait_until([&] { return !pid_is_alive(pid); }, std::chrono::seconds(5))) << pid;
  // The roots are still this process's children and must be reaped.
  for (auto& root : roots) (void)root.wait();
}

TEST(ProcessTrees, OwnChildrenAreListedWithTheirProgramName) {
  auto child = ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  const auto pid = static_cast<uint32_t>(child->pid());
  // own_children lists the direct children: the new child is in it and this process is not.
  const auto children = own_children();
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  EXPECT_EQ(executable_name(pid), std::filesystem::path(TEST_CHILD_PATH).filename().string());
  EXPECT_EQ(std::find(children.begin(), children.end(), current_pid()), children.end());
  child->kill();
  (void)child->wait();
  // Once the child is reaped, its pid has no program name and the answer is the empty string.
  EXPECT_EQ(executable_name(pid), "");
}

TEST(ChildProcess, EnvironmentOverlayWorkingDirAndSpawnError) {
  TempDir dir;
  setenv("TAVRIN_TEST_INHERITED", "parent", 1);
  // The overlay names A twice; the later value wins, so the child writes "second". Variables not
  // in the overlay are inherited from the parent.
  auto child = ChildProcess::spawn({TEST_CHILD_PATH,
                                    {"--write-env", "A", "a.txt", "--write-env", "TAVRIN_TEST_INHERITED", "i.txt"},
                                    {{"A", "first"}, {"A", "second"}},
                                    dir.path(),
                                    StdinMode::Null});
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(tavrin::testing::await_file(dir / "a.txt"), "second");
  EXPECT_EQ(tavrin::testing::await_file(dir / "i.txt"), "parent");
  // The child leads a process group of its own, so its pid is also its group id.
  EXPECT_EQ(getpgid(child->pid()), child->pid());  // a process group of its own
  child->kill();
  // A death by SIGKILL is reported as code 128 + 9 = 137, with signal 9.
  EXPECT_THAT(child->wait(), IsOkAndHolds(ExitStatus{128 + SIGKILL, SIGKILL}));

  auto missing = ChildProcess::spawn({(dir / "no-such-program").string(), {}, {}, std::nullopt, StdinMode::Null});
  // The error text is "posix_spawn", the path, then the system's message for the errno.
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
    // A private copy of sleep, so each case can remove or replace its file without touching the
    // system's own.
    fs::copy_file("/bin/sleep", program);
    auto child = ChildProcess::spawn({program.string(), {"30"}, {}, std::nullopt, StdinMode::Null});
    ASSERT_THAT(child, IsOk());
    // The file is removed first, so any replacement is a new file rather than the running one.
    if (c.then != Then::Keep) fs::remove(program);
    // A file that can run in the old one's place counts as found, since a new start would run it.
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
  // For this process, the answer must match the /proc/self/exe link.
  EXPECT_THAT(executable_file(), IsOkAndHolds(fs::read_symlink("/proc/self/exe")));
}

TEST(Net, FreePortAndConnect) {
  auto port = free_loopback_port();
  ASSERT_THAT(port, IsOk());
  // The free port is never 0.
  EXPECT_NE(*port, 0);
  // Nothing listens on the free port, so connecting fails within the 500 ms limit and tcp_connect
  // returns a falsy result.
  EXPECT_FALSE(tcp_connect("127.0.0.1", *port, std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace tavrin::platform
