// How the end of a private-mount child reaches the test: only a system without namespaces may turn a test into a
// skip; a child that crashes, aborts, meets a sanitizer or exits otherwise fails it.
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
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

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

TEST(PrivateMount, ARefusedNamespaceSkipsAndEveryOtherEndOfTheChildFails) {
  TempDir dir;
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    PrivateMount kind;
    fs::path folder;
    std::function<std::string()> body;
    std::function<void()> before_namespace;
    ChildEnd end;
    ::testing::Matcher<std::string> text;
  };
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
  // A machine that gives no namespace (a container's seccomp profile) refuses every row but the one that refuses
  // itself; those rows skip there, as the tests they serve do, and the others still run.
  const ChildOutcome probe = in_private_mount(folder, PrivateMount::ReadOnly, [] { return std::string(); });
  std::string not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (probe.end == ChildEnd::Refused && c.end != ChildEnd::Refused) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.name;
      continue;
    }
    const ChildOutcome outcome = in_private_mount(c.folder, c.kind, c.body, c.before_namespace);
    EXPECT_EQ(outcome.end, c.end) << outcome.text;
    EXPECT_THAT(outcome.text, c.text);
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
