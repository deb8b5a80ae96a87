#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "zelt-runtime-manager/process_control.h"

namespace zelt::runtime {

// What "instance.lock" says of its holder: "<pid> <creation ms>" or "<pid>".
struct InstanceLockContent {
  std::optional<uint32_t> pid;
  std::optional<int64_t> created;
};

InstanceLockContent parse_instance_lock(std::string_view text);
std::string instance_lock_text(uint32_t pid, std::optional<int64_t> created);

enum class LockVerdict { Held, Stale };

// Whether the process the file names still is a running copy of this shell. Doubt counts as held.
//   holder_alive: liveness of the named pid; holder: its process record; own_exe: this shell's executable.
LockVerdict judge_instance_lock(const InstanceLockContent& content, bool holder_alive,
                                const std::optional<ProcessRecord>& holder, const std::optional<std::string>& own_exe);

struct InstanceLockResult {
  bool held = false;        // another live copy holds the lock
  uint32_t holder_pid = 0;  // that copy's pid when held
  // Open and flock'ed for the life of the process when this process took the lock.
  tavrin::platform::UniqueFd handle;
};

// Decided by an flock on the file alone: a copy that cannot take it lost, and reports the pid written in the
// file it lost to. A file left by a copy that died is taken over in place.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& path);

// Deletes the lock file at exit, but only while it still names this process.
void release_instance_lock(const std::filesystem::path& path);

}  // namespace zelt::runtime
