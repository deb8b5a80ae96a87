#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "zelt-runtime-manager/process_control.h"

namespace zelt::runtime {

// "runtime.lock" of one side process: which process the shell last started in that run folder.
struct RuntimeLockfile {
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string binary_path;
  std::string app_version;
  std::string started_at;  // RFC 3339, UTC, three fraction digits
  std::string runtime_instance_id;

  bool operator==(const RuntimeLockfile&) const = default;
};

// What a side process is started with; the side-process plan fills it.
struct SidecarLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string binary_path;
  std::string app_version;
  std::string health_path;
  std::optional<std::filesystem::path> working_dir;
  uint16_t port = 0;
};

inline constexpr std::string_view kRuntimeInstanceIdVar = "ZELTMORA_RUNTIME_INSTANCE_ID";

// Pretty JSON, two-space indent, keys in field order, no final line break.
std::string runtime_lock_text(const RuntimeLockfile& lock);

// Strict reader: an object with all six keys (others skipped, none twice) or an array of exactly six.
std::optional<RuntimeLockfile> parse_runtime_lock(std::string_view text);
std::optional<RuntimeLockfile> read_runtime_lock(const std::filesystem::path& path);

// Writes "runtime.lock.tmp" beside the lock and renames it into place.
[[nodiscard]] tavrin::Status write_runtime_lock(const RuntimeLockfile& lock, const std::filesystem::path& path);

// Whether a process's command text names the lock's binary (normalised) or carries its instance id.
bool lock_matches_process(std::string_view command, const RuntimeLockfile& lock);

// Whether the pid a lock names now belongs to a process created more than 5000 ms after the lock was written,
// that is, to another program. Unknown times count as not recycled.
bool lock_pid_recycled(const RuntimeLockfile& lock);

// How far a side process's creation time may lie from its lock's `started_at`.
inline constexpr int64_t kLockStartTolerance = 5000;

// The process a lock describes: its pid running exactly the lock's binary, created within 5000 ms of the
// lock's time (inside `install_dir` when given).
ExpectedProcess lock_identity(const RuntimeLockfile& lock, std::optional<std::string> install_dir);

// Whether the port is held by the process the lock describes: its identity is proven and the socket
// listening on the port is one of its own or its descendants'.
bool lock_owns_port(const RuntimeLockfile& lock, uint16_t port, const std::optional<std::string>& install_dir);

void remove_file_quietly(const std::filesystem::path& path);

// Retires a lock left by an earlier start (stopping its process when it still is that process), starts the
// child with a fresh instance id and writes the new lock.
[[nodiscard]] Result<SidecarChild> spawn_with_runtime_lock(const std::filesystem::path& run_dir,
                                                           const SidecarLaunch& launch);

}  // namespace zelt::runtime
