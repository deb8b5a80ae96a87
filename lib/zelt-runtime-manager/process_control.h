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

enum class TreeSignal { Term, Kill };
// A polite or forced stop of the process and all its descendants; errors are ignored.
void taskkill_tree(uint32_t pid, TreeSignal signal);
void taskkill_force(uint32_t pid);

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
void stop_child(SidecarChild& child);
bool child_is_alive(SidecarChild& child);

[[nodiscard]] Result<uint16_t> free_loopback_port();

std::vector<std::pair<std::string, std::string>> model_server_env(uint16_t port,
                                                                  const std::filesystem::path& models_dir);
std::vector<std::string> model_server_args(std::string_view exe_path, uint16_t port);
std::optional<std::filesystem::path> model_server_workdir(std::string_view exe_path);

inline constexpr std::chrono::seconds kStopGrace{3};

}  // namespace zelt::runtime
