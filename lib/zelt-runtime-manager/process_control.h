#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace zelt::runtime {

using tavrin::Result;
using tavrin::platform::ProcessRecord;

std::optional<ProcessRecord> process_by_pid(uint32_t pid);
bool pid_is_alive(uint32_t pid);

// What a caller knows of a process it means to signal, from its own records.
struct ExpectedProcess {
  uint32_t pid = 0;
  std::string exe;                          // the exact executable path the process must run
  std::optional<int64_t> created_ms;        // when it was started, Unix milliseconds
  int64_t tolerance_ms = 0;                 // how far its creation time may lie from created_ms
  std::optional<std::string> install_dir;   // when set, exe must also lie within this folder
};

// The path of `program` when the process runs it: as its executable, or as the first argument after its
// interpreter (a script, or a launcher that execs its runtime); nothing otherwise.
std::optional<std::string> program_run_by(const ProcessRecord& record, const std::string& program);

// The one checklist before a signal to a process this shell did not just start itself: never pid 0 or 1,
// this process or one of its ancestors; the process alive; it runs exactly the expected program (see
// program_run_by; inside the install folder when one is given); its creation time known and within the
// tolerance.
bool identity_proven(const ExpectedProcess& expected);

enum class TreeSignal { Term, Kill };
// A polite or forced stop of the process and all its descendants; errors are ignored.
void taskkill_tree(uint32_t pid, TreeSignal signal);
void taskkill_force(uint32_t pid);

// A forced tree stop of a process whose identity is proven; false (and nothing signalled) otherwise.
bool kill_if_proven(const ExpectedProcess& expected);

// One started side process. Disposing of it stops it first.
class SidecarChild {
 public:
  SidecarChild(tavrin::platform::ChildProcess process, std::string base_url, std::string health_path,
               std::filesystem::path lock_path, uint16_t port);
  SidecarChild(SidecarChild&& other) noexcept;
  SidecarChild& operator=(SidecarChild&&) = delete;
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;
  ~SidecarChild();

  std::optional<tavrin::platform::ChildProcess> process;  // absent once waited for
  std::string base_url;
  std::string health_path;
  std::filesystem::path lock_path;
  uint32_t pid = 0;
  uint16_t port = 0;
  // Set once the child has been reaped by us: its pid may since name another program.
  bool exited = false;

 private:
  bool owned_ = true;  // false once moved from
};

// SIGTERM to the tree, up to `grace` for it to end, then SIGKILL; waits for the child, then deletes its
// runtime lock while that lock still names this child.
void terminate_child(SidecarChild& child, std::chrono::nanoseconds grace);
// The same for several children at once, side by side on the calling thread: all get SIGTERM together and
// share one grace period, so the whole stop takes as long as the slowest child, and no thread is needed.
void terminate_children(const std::vector<SidecarChild*>& children, std::chrono::nanoseconds grace);
void stop_child(SidecarChild& child);
bool child_is_alive(SidecarChild& child);

[[nodiscard]] Result<uint16_t> free_loopback_port();

std::vector<std::pair<std::string, std::string>> model_server_env(uint16_t port,
                                                                  const std::filesystem::path& models_dir);
std::vector<std::string> model_server_args(std::string_view exe_path, uint16_t port);
std::optional<std::filesystem::path> model_server_workdir(std::string_view exe_path);

inline constexpr std::chrono::seconds kStopGrace{3};

}  // namespace zelt::runtime
