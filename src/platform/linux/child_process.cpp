/*
 * The Linux side of ChildProcess. spawn builds posix_spawn file actions (an optional /dev/null
 * stdin, inherited descriptors closed, an optional working folder), merges the environment overlay
 * and starts the program with a PATH search. try_wait and wait reap the child with waitpid,
 * retrying on EINTR, and cache the decoded status so later calls do not wait on the pid again.
 * Every reap goes through reaped. For children spawned with GroupAfterExit::Stop, which spawn
 * registered with note_own_process_group, reaped ends the rest of the child's process group.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/spawn_setup.h"
#include "platform/linux/sys_error.h"
#include "platform/process.h"

extern char** environ;

namespace tavrin::platform {
namespace {

// posix_spawn's C interfaces want mutable char* arrays; the strings outlive the call.
std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  // One extra slot is reserved for the terminating null that exec argument and environment arrays
  // need.
  out.reserve(items.size() + 1);
  // These are pointers into the strings, so `items` must not change or be destroyed while the
  // array is in use.
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts from the current environ. Each overlay pair drops every entry of that name and appends
// its own, so a later pair wins. E.g. overlay {A=1},{A=2} leaves only A=2.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overlay) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : overlay) {
    // The '=' in the prefix keeps a name such as A from matching an entry like AB=x.
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  sys::SpawnSetup setup;
  if (options.stdin_mode == StdinMode::Null)
    setup.check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // Nothing the shell holds (locks, sockets) leaks into a child.
  setup.close_inherited();
  if (options.working_dir)
    setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str()));
  // A failure in any setup step above stops here, before a process exists.
  if (setup.error != 0) return sys::errno_error("posix_spawn setup " + options.program, setup.error);

  // argv[0] is the program as given, followed by the caller's arguments.
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = merged_environment(options.env);
  auto argv = c_array(argv_strings);
  auto envp = c_array(env_strings);

  pid_t pid = -1;
  // glibc reports exec failures (missing program, no permission) through the return value.
  int rc = posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawnp returns the error number instead of setting errno, so rc itself is reported.
  if (rc != 0) return sys::errno_error("posix_spawn " + options.program, rc);
  const bool stop_group = options.group_after_exit == GroupAfterExit::Stop;
  if (stop_group) note_own_process_group(pid);
  return ChildProcess(pid, stop_group);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    // The status travels with the pid, so a reaped child stays known as reaped after the move. The
    // moved-from pid of -1 makes its destructor and kill do nothing.
    status_ = other.status_;
    stop_group_ = other.stop_group_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Only a non-blocking check is made here; a child that is still running keeps running and is not
  // reaped.
  if (pid_ > 0 && !status_) {
    int status = 0;
    // reaped runs here too, so the group cleanup also happens when the owner never waited.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped();
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sys::errno_error("waitpid");
  // Zero from a WNOHANG wait means the child has not ended yet.
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = sys::decode_status(status);
  reaped();
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sys::errno_error("waitpid");
  status_ = sys::decode_status(status);
  reaped();
  return *status_;
}

void ChildProcess::reaped() {
  if (stop_group_) end_own_process_group(static_cast<uint32_t>(pid_));
}

void ChildProcess::kill() {
  // Only the child receives SIGKILL; anything left in its group is handled by reaped once a wait
  // collects the child.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

}  // namespace tavrin::platform
