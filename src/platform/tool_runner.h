#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/child_process.h"

namespace tavrin::platform {

struct ToolOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw: callers decode what they read

  bool operator==(const ToolOutput&) const = default;
};

// Runs small system tools (disk and index queries) whose output the shell reads. Tests replace it with canned
// outputs, which is also how the decisions over tools absent on this OS stay covered.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool`, an absolute path (never searched in PATH), with `args`; stdin and stderr go to /dev/null and
  // stdout is captured. The error is the system's text when the tool cannot start, or a time-out text when it
  // does not end within `timeout`; it is then killed with its process group and reaped.
  [[nodiscard]] virtual Result<ToolOutput> run(const std::string& tool, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout) = 0;
};

// The OS implementation; safe to use from any thread.
ToolRunner& system_tool_runner();

}  // namespace tavrin::platform
