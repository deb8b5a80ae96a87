#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavrin::platform {

enum class StdinMode { Inherit, Null };

// What becomes of the rest of the child's process group once the child itself has been reaped. Side processes
// take their grandchildren with them; a launcher (xdg-open) exists to leave the program it started running.
enum class GroupAfterExit { Stop, Leave };

struct SpawnOptions {
  std::string program;  // a path, or a bare name searched in PATH
  std::vector<std::string> args;
  // Set on top of the inherited environment, in order; a later pair replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  StdinMode stdin_mode = StdinMode::Inherit;
  GroupAfterExit group_after_exit = GroupAfterExit::Stop;
};

struct ExitStatus {
  int code = 0;        // exit code when exited normally
  int signal = 0;      // terminating signal, 0 when exited normally
  bool operator==(const ExitStatus&) const = default;
};

// A child started in a process group of its own, so its whole tree can be signalled. Reaping it also ends
// what is left of its group, so no grandchild outlives it. The destructor reaps a child that has already
// ended but never kills one that runs.
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_), stop_group_(other.stop_group_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // nullopt while it runs. Once reaped the status is kept, so a recycled pid is never taken for this child.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  [[nodiscard]] Result<ExitStatus> wait();
  // SIGKILL to the child itself; no-op once it has been reaped.
  void kill();

 private:
  ChildProcess(pid_t pid, bool stop_group) : pid_(pid), stop_group_(stop_group) {}
  void reaped();
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool stop_group_ = true;
};

}  // namespace tavrin::platform
