#include "support/forked_child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// "60 s", or "300 ms" for a bound of no whole seconds.
std::string describe_bound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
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

ChildOutcome in_forked_child(const std::function<ChildSetup()>& prepare, const std::function<std::string()>& body,
                             std::chrono::milliseconds bound) {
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
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The child's end is watched apart from the pipe's: a process the body started may hold the pipe open after the
  // child is gone, and a body may close the pipe and go on running. Without a pidfd (kernels before 5.3) the
  // child is looked at every 10 ms instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string sent;
  char buf[4096];
  auto read_once = [&] {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) sent.append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  };
  bool pipe_open = true;
  int status = 0;
  std::string failure;
  for (bool ended = false; !ended;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "child did not finish within " + describe_bound(bound) + "; killed";
      break;
    }
    pollfd watched[2] = {{pipe_open ? fds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (pidfd < 0) timeout = std::min(timeout, 10);
    if (::poll(watched, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (watched[0].revents != 0) pipe_open = read_once();
    if (pidfd >= 0 && watched[1].revents == 0) continue;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped < 0 && errno != EINTR) {
      // Not ours to wait for any more, so not ours to kill either: its pid may be another process's by now.
      const std::string text = std::string("waitpid: ") + std::strerror(errno);
      if (pidfd >= 0) ::close(pidfd);
      ::close(fds[0]);
      return {ChildEnd::Failed, text};
    }
    ended = reaped == pid;
  }
  if (failure.empty()) {
    // Gone: all it wrote is in the pipe, which no longer needs a writer's end to be read to its last byte.
    (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (pipe_open) pipe_open = read_once();
  } else {
    // The body may have started processes in a group of its own; they go with it.
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(fds[0]);
  if (!failure.empty()) return {ChildEnd::Failed, std::move(failure)};
  return outcome_of(status, sent);
}

ChildOutcome in_forked_child(const std::function<std::string()>& body, std::chrono::milliseconds bound) {
  return in_forked_child(nullptr, body, bound);
}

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
