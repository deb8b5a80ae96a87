/*
 * Turns an executor failure into the text a job reports, with each kind's detail appended except
 * for a blocked egress.
 */
#include "dormiq-core/agent/executor_error.h"

namespace dormiq {

std::string executor_error_text(const ExecutorError& error) {
  switch (error.kind) {
    case ExecutorError::Kind::egress_blocked:
      return "egress blocked";
    case ExecutorError::Kind::resource_cap_exceeded:
      return "resource cap exceeded: " + error.detail;
    case ExecutorError::Kind::sandbox_unavailable:
      return "sandbox unavailable: " + error.detail;
    case ExecutorError::Kind::command_failed:
      return "command failed: " + error.detail;
  }
  // Reached only when `kind` holds a value outside the four enumerators, which then reads as a
  // command failure.
  return "command failed: " + error.detail;
}

}  // namespace dormiq
