#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelt-runtime-manager/process_control.h"

namespace zelt::runtime {

// One process below the install folder that the reaper considers.
struct ReapCandidate {
  std::string exe;  // normalised
  uint32_t pid = 0;
  uint32_t effective_ppid = 0;  // 1 when the parent is gone
  uint32_t root_pid = 0;        // topmost ancestor reached through in-folder parents
};

// Pure choice over a listing: the pids of processes below `folder` whose chain has been abandoned.
// A chain is also abandoned when its root's parent is not a main program of the folder and the root carries
// the runtime instance id that only the shell gives: Linux re-parents orphans to a sub-reaper rather than
// pid 1, so "parent gone" alone would never be seen there.
std::vector<uint32_t> choose_reap_targets(const std::vector<ProcessRecord>& listing, std::string_view folder,
                                          uint32_t own_pid, const std::function<bool(uint32_t)>& carries_instance_id);

// Stops the chosen processes of an earlier run (each only while it still is the listed process) and returns
// the chosen pids, whatever the kills achieved.
std::vector<uint32_t> reap_stale_processes(std::string_view folder);

}  // namespace zelt::runtime
