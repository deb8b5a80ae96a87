// How the end of a forked or private-mount child reaches the test: only a system without namespaces may turn a test
// into a skip; a child that crashes, aborts, meets a sanitizer, exits otherwise or does not finish in time fails it.
#include "support/private_mount.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a container's seccomp profile does: unshare(2) answers EPERM, for root as for anyone.
void refuse_namespaces() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    ::_exit(90);  // the child then fails the row instead of passing for refused by accident
}

// Whether a file can be made in `folder`: "made", or the error.
std::string try_to_write(const fs::path& folder) {
  const int fd = ::open((folder / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "made";
}

#if defined(__SANITIZE_ADDRESS__)
void silence_stderr() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
}
#endif

// Records a process the body leaves behind, so the test can see it gone.
void record_pid(const fs::path& file, pid_t pid) { std::ofstream(file, std::ios::app) << pid << "\n"; }

// Ended: no such process, or one that ended and waits for a parent to reap it.
bool is_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = line.rfind(") ");
  return name_end != std::string::npos && line.compare(name_end + 2, 1, "Z") == 0;
}

[[noreturn]] void wait_for_ever() {
  for (;;) ::pause();
}

TEST(PrivateMount, ARefusedNamespaceSkipsAndEveryOtherEndOfTheChildFails) {
  TempDir dir;
  const fs::path folder = dir / "folder";
  const fs::path pids = dir / "pids";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::optional<PrivateMount> kind;  // none: a plain forked child, with no namespace
    fs::path folder;
    std::function<std::string()> body;
    std::function<void()> before_namespace;
    ChildEnd end;
    ::testing::Matcher<std::string> text;
    std::chrono::milliseconds bound = kChildBound;
  };
  using namespace std::chrono_literals;
  std::vector<Case> cases = {
    {"read-only folder: the body's answer", PrivateMount::ReadOnly, folder, [&] { return try_to_write(folder); },
     nullptr, ChildEnd::Answered, std::string(std::strerror(EROFS))},
    {"small file system: the body's answer", PrivateMount::SmallTmpfs, folder,
     [&] { return try_to_write(folder) + (fill_file_system(folder) ? " and filled" : " and not filled"); }, nullptr,
     ChildEnd::Answered, "made and filled"},
    {"an empty answer is an answer", PrivateMount::ReadOnly, folder, [] { return std::string(); }, nullptr,
     ChildEnd::Answered, ""},
    {"no namespace to be had", PrivateMount::ReadOnly, folder, [] { return std::string("ran"); }, refuse_namespaces,
     ChildEnd::Refused, AllOf(StartsWith("unshare("), HasSubstr(std::strerror(EPERM)))},
    {"a folder that cannot be mounted", PrivateMount::ReadOnly, dir / "absent", [] { return std::string("ran"); },
     nullptr, ChildEnd::Failed, "child exited with status 78: mount(MS_BIND): " + std::string(std::strerror(ENOENT))},
    {"the body aborts", PrivateMount::ReadOnly, folder,
     []() -> std::string {
       // No core file left behind by a row that means to crash.
       const rlimit none{0, 0};
       ::setrlimit(RLIMIT_CORE, &none);
       std::abort();
     },
     nullptr, ChildEnd::Failed, "child killed by signal 6 (Aborted)"},
    {"the body is killed", PrivateMount::ReadOnly, folder,
     []() -> std::string {
       ::raise(SIGKILL);
       return "alive";
     },
     nullptr, ChildEnd::Failed, "child killed by signal 9 (Killed)"},
    {"the body exits with 1", PrivateMount::ReadOnly, folder, []() -> std::string { ::_exit(1); }, nullptr,
     ChildEnd::Failed, "child exited with status 1"},
    // The exit code a refusal uses, taken by the body: the namespace was there, so it is a failure.
    {"the body exits with the refusal's code", PrivateMount::ReadOnly, folder, []() -> std::string { ::_exit(77); },
     nullptr, ChildEnd::Failed, "child exited with status 77"},
    {"the answer cannot be sent", PrivateMount::ReadOnly, folder,
     []() -> std::string {
       // The pipe's write end is the one descriptor the child holds beyond those it inherited open.
       for (int fd = 3; fd < 1024; ++fd) ::close(fd);
       return "lost";
     },
     nullptr, ChildEnd::Failed, "child exited with status 79: the answer could not be sent"},
    // A child that hangs is killed at its bound, not left to CTest's time-out and then to run on.
    {"the body never finishes", std::nullopt, folder,
     [&]() -> std::string {
       record_pid(pids, ::getpid());
       wait_for_ever();
     },
     nullptr, ChildEnd::Failed, "child did not finish within 300 ms; killed", 300ms},
    // A process the body started goes with it when the body leads a group of its own; it also holds the pipe open,
    // so the pipe's end alone never tells that the child is done.
    {"the body and the process it started in its group never finish", PrivateMount::ReadOnly, folder,
     [&]() -> std::string {
       ::setpgid(0, 0);
       const pid_t started = ::fork();
       if (started == 0) wait_for_ever();
       record_pid(pids, ::getpid());
       if (started > 0) record_pid(pids, started);
       wait_for_ever();
     },
     nullptr, ChildEnd::Failed, "child did not finish within 1 s; killed", 1s},
#if defined(__SANITIZE_ADDRESS__)
    // What halt_on_error makes of a report: the child exits with 1. Its report is not this test's finding.
    {"a sanitizer report in the body", PrivateMount::ReadOnly, folder,
     []() -> std::string {
       silence_stderr();
       std::vector<char> bytes(8);
       volatile size_t past_the_end = bytes.size();
       return std::string(1, bytes.data()[past_the_end]);
     },
     nullptr, ChildEnd::Failed, "child exited with status 1"},
#endif
  };
  // A machine that gives no namespace (a container's seccomp profile) refuses every row that mounts, but the one
  // that refuses itself; those rows skip there, as the tests they serve do, and the others still run.
  const ChildOutcome probe = in_private_mount(folder, PrivateMount::ReadOnly, [] { return std::string(); });
  std::string not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (probe.end == ChildEnd::Refused && c.kind && c.end != ChildEnd::Refused) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.name;
      continue;
    }
    const ChildOutcome outcome = c.kind ? in_private_mount(c.folder, *c.kind, c.body, c.before_namespace, c.bound)
                                        : in_forked_child(c.body, c.bound);
    EXPECT_EQ(outcome.end, c.end) << outcome.text;
    EXPECT_THAT(outcome.text, c.text);
    // Nothing the body started outlives the row.
    std::ifstream recorded(pids);
    for (pid_t pid; recorded >> pid;) {
      if (wait_until([&] { return is_gone(pid); }, 5s)) continue;
      ADD_FAILURE() << "process " << pid << " still runs";
      ::kill(pid, SIGKILL);  // so that it does not hold the test's output open for ever
    }
    fs::remove(pids);
    // The mount went with the child.
    EXPECT_EQ(try_to_write(folder), "made");
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  if (!not_run.empty()) GTEST_SKIP() << "no namespace to be had here (" << probe.text << "); not run: " << not_run;
}

// Without the rights root has over files, a folder of mode 000 refuses root as it refuses anyone.
TEST(ForkedChild, WithoutFileRightsAFolderOfMode000CannotBeSearched) {
  TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "file") << "x";
  fs::permissions(locked, fs::perms::none);
  const ChildOutcome outcome = in_forked_child([&] {
    if (!drop_file_rights()) return std::string("rights kept");
    return try_to_write(locked);
  });
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(outcome.end, ChildEnd::Answered) << outcome.text;
  EXPECT_EQ(outcome.text, std::strerror(EACCES));
}

}  // namespace
}  // namespace tavrin::testing
