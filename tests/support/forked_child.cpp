#include "support/forked_child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

namespace tavrin::testing {

namespace {

// The first byte the child sends says how far it came; a refusal or failed setup follows it with the errno value
// and the call's name, an answer with the answer. A child that dies sends nothing more, so a body's exit code can
// never pass for a refusal.
constexpr char kRefused = 'N';
constexpr char kSetupFailed = 'F';
constexpr char kBodyRan = 'A';
constexpr int kRefusedExit = 77;
constexpr int kSetupFailedExit = 78;
constexpr int kAnswerNotSentExit = 79;

bool send_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void leave_with_setup(int fd, const ChildSetup& setup) {
  const char tag = setup.kind == ChildSetup::Kind::Refused ? kRefused : kSetupFailed;
  (void)(send_all(fd, &tag, 1) && send_all(fd, &setup.err, sizeof setup.err) &&
         send_all(fd, setup.call, std::strlen(setup.call)));
  ::_exit(setup.kind == ChildSetup::Kind::Refused ? kRefusedExit : kSetupFailedExit);
}

std::string setup_text(std::string_view sent) {
  int err = 0;
  if (sent.size() < sizeof err) return "an incomplete report of the child's setup";
  std::memcpy(&err, sent.data(), sizeof err);
  return std::string(sent.substr(sizeof err)) + ": " + std::strerror(err);
}

ChildOutcome outcome_of(int status, std::string_view sent) {
  const char tag = sent.empty() ? '\0' : sent.front();
  if (!sent.empty()) sent.remove_prefix(1);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && tag == kBodyRan) return {ChildEnd::Answered, std::string(sent)};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefusedExit && tag == kRefused)
    return {ChildEnd::Refused, setup_text(sent)};
  std::string text = describe_wait_status(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailedExit && tag == kSetupFailed)
    text += ": " + setup_text(sent);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kAnswerNotSentExit && tag == kBodyRan)
    text += ": the answer could not be sent";
  return {ChildEnd::Failed, std::move(text)};
}

}  // namespace

void PrintTo(ChildEnd end, std::ostream* os) {
  switch (end) {
    case ChildEnd::Answered:
      *os << "Answered";
      return;
    case ChildEnd::Refused:
      *os << "Refused";
      return;
    case ChildEnd::Failed:
      *os << "Failed";
      return;
  }
}

std::string describe_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(signal);
    return "child killed by signal " + std::to_string(signal) + " (" + (name ? name : "unknown signal") + ")";
  }
  if (WIFEXITED(status)) return "child exited with status " + std::to_string(WEXITSTATUS(status));
  return "child ended with wait status " + std::to_string(status);
}

ChildOutcome in_forked_child(const std::function<ChildSetup()>& prepare, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {ChildEnd::Failed, std::string("pipe2: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return {ChildEnd::Failed, std::string("fork: ") + std::strerror(err)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (prepare) {
      if (const ChildSetup setup = prepare(); setup.kind != ChildSetup::Kind::Ready) leave_with_setup(fds[1], setup);
    }
    if (!send_all(fds[1], &kBodyRan, 1)) ::_exit(kAnswerNotSentExit);
    const std::string answer = body();
    ::_exit(send_all(fds[1], answer.data(), answer.size()) ? 0 : kAnswerNotSentExit);
  }
  ::close(fds[1]);
  std::string sent;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {ChildEnd::Failed, std::string("waitpid: ") + std::strerror(errno)};
  }
  return outcome_of(status, sent);
}

ChildOutcome in_forked_child(const std::function<std::string()>& body) { return in_forked_child(nullptr, body); }

bool drop_file_rights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    const __u32 bit = __u32{1} << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace tavrin::testing
