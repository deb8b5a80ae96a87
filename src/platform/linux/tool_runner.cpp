/*
 * Runs a program given by absolute path, captures its standard output up to kToolOutputLimit and
 * returns its exit status. On time-out it kills the program together with its process group.
 * Through SpawnSetup the child gets /dev/null as stdin and stderr, the write end of a pipe as
 * stdout, a process group of its own and no other descriptors. The parent reads the pipe until end
 * of output, then polls waitpid every 5 ms. Both phases share one deadline.
 */
#include "platform/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/os_error.h"
#include "platform/linux/spawn_setup.h"
#include "platform/unique_fd.h"

// The child is given this process's whole environment through it.
extern char** environ;

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return os_error_text(err); }

// A non-blocking wait: the decoded status once the child has ended, nothing while it still runs; a
// failing waitpid yields 128 + 9 = 137, so the caller's loop ends.
std::optional<ExitStatus> reap_now(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return sys::decode_status(status);
  if (r < 0) return ExitStatus{128 + SIGKILL, SIGKILL};  // already gone (reaped elsewhere): count it as ended
  return std::nullopt;
}

// Signals the group whose id is the child's pid (set up by the spawn), then the child itself, and
// waits blocking so no zombie stays.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class LinuxToolRunner final : public ToolRunner {
 public:
  Result<ToolOutput> run(const std::string& tool, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) override {
    // posix_spawn does no PATH search, so a bare name would be taken relative to the current
    // directory.
    if (tool.empty() || tool.front() != '/') return error("not an absolute tool path: " + tool);
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; only the dup2 onto stdout carries the write end
    // in.
    if (::pipe2(fds, O_CLOEXEC) != 0) return error(os_error(errno));
    UniqueFd read_end(fds[0]), write_end(fds[1]);

    // The group of its own lets a time-out stop whatever the tool started.
    sys::SpawnSetup setup;
    setup.check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO));
    setup.check(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    setup.close_inherited();
    // setup.error holds the first failed step's error number, so nothing is spawned half set up.
    if (setup.error != 0) return error(os_error(setup.error));

    std::vector<std::string> argv_strings{tool};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into argv_strings, which must stay alive until posix_spawn returns.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, tool.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return error(os_error(rc));
    // The parent's copy must close now: the read loop sees end of output only once no process
    // holds a write end.
    write_end.reset();

    const auto deadline = Clock::now() + timeout;
    auto remaining_ms = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Slices of at most one second: a 2500 ms timeout polls for 1000, 1000, then about 500 ms;
      // past the deadline it gives 0.
      return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
    };
    const std::string timed_out = "timed out after " + std::to_string(timeout.count()) + " ms";

    ToolOutput out;
    char buf[16384];
    for (;;) {
      pollfd p{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms());
      if (ready < 0 && errno == EINTR) continue;
      // A zero from poll is a time-out only once the deadline has passed; an earlier zero just
      // ends a slice.
      if (ready == 0 && Clock::now() >= deadline) {
        kill_and_reap(pid);
        return error(timed_out);
      }
      if (ready <= 0) continue;
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of output (or a broken pipe, which ends it too)
      // room can reach 0; output past the limit is still read and dropped, so the tool never
      // blocks on a full pipe, and cut_short records the loss.
      const size_t room = kToolOutputLimit - out.stdout_bytes.size();
      if (static_cast<size_t>(n) > room) out.cut_short = true;
      out.stdout_bytes.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    // The output is closed; the tool may still be finishing.
    for (;;) {
      if (auto status = reap_now(pid)) {
        out.status = *status;
        return out;
      }
      // The deadline covers reading and exiting together, not each phase separately.
      if (Clock::now() >= deadline) {
        kill_and_reap(pid);
        return error(timed_out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

}  // namespace

// A single runner for the process; it keeps no state between runs.
ToolRunner& system_tool_runner() {
  static LinuxToolRunner runner;
  return runner;
}

}  // namespace tavrin::platform
