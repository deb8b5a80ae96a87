#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// One process of the system's process listing.
struct ProcessRecord {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string exe;                 // executable path; empty when it cannot be read
  std::string cmd;                 // command line, arguments joined by single spaces
  std::optional<int64_t> created;  // creation time, Unix milliseconds

  bool operator==(const ProcessRecord&) const = default;
};

enum class TreeSignal { Terminate, Kill };

std::vector<ProcessRecord> list_processes();
std::optional<ProcessRecord> process_by_pid(uint32_t pid);

// A zombie counts as dead: it runs no code and holds no port.
bool pid_is_alive(uint32_t pid);

// Signals the process, its process group when it leads one, and every descendant found in the listing.
// Errors are ignored: the tree may already be gone.
void signal_tree(uint32_t pid, TreeSignal signal);

uint32_t current_pid();

// Whether the process's environment holds a variable of that name; false when it cannot be read.
bool process_environment_has(uint32_t pid, std::string_view name);

}  // namespace tavrin::platform
