#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/child_process.h"

namespace tavrin::platform {

// The tools the shell reads print a few lines; a tool that floods its output is read to its end (so it never
// blocks on a full pipe) but only this much of it is kept.
inline constexpr size_t kToolOutputLimit = 1024 * 1024;

struct ToolOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw, at most kToolOutputLimit bytes: callers decode what they read
  bool cut_short = false;    // the tool printed more than kToolOutputLimit bytes; the rest was dropped

  bool operator==(const ToolOutput&) const = default;
};

// Runs small system tools (disk and index queries) whose output the shell reads. Tests replace it with canned
// outputs, which is also how the decisions over tools absent on this OS stay covered.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool`, an absolute path (never searched in PATH), with `args`; stdin and stderr go to /dev/null and
  // stdout is captured up to kToolOutputLimit, the rest read and dropped. The error is the system's text when the
  // tool cannot start, or a time-out text when it does not end within `timeout`; it is then killed with its
  // process group and reaped.
  [[nodiscard]] virtual Result<ToolOutput> run(const std::string& tool, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout) = 0;
};

// The OS implementation; safe to use from any thread.
ToolRunner& system_tool_runner();

}  // namespace tavrin::platform
