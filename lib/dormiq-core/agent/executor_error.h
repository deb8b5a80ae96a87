#pragma once

#include <string>

namespace dormiq {

// The failure of the job executor's run; the job runner reports its text as a blocked sandbox.
struct ExecutorError {
  enum class Kind { egress_blocked, resource_cap_exceeded, sandbox_unavailable, command_failed };
  Kind kind;
  std::string detail;  // unused for egress_blocked
};

// "egress blocked", "resource cap exceeded: {}", "sandbox unavailable: {}", "command failed: {}".
std::string executor_error_text(const ExecutorError& error);

}  // namespace dormiq
