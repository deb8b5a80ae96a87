/*
 * Checks the text executor_error_text writes for each error kind, one table row per kind.
 */
#include "dormiq-core/agent/executor_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dormiq {
namespace {

TEST(ExecutorErrorText, DetailWrittenUnchanged) {
  using Kind = ExecutorError::Kind;
  // The detail follows ": " verbatim, even when empty or holding braces, while egress_blocked
  // drops its detail.
  const std::vector<std::pair<ExecutorError, std::string>> cases = {
      {{Kind::egress_blocked, "ignored"}, "egress blocked"},
      {{Kind::resource_cap_exceeded, "mem 2G"}, "resource cap exceeded: mem 2G"},
      {{Kind::sandbox_unavailable, ""}, "sandbox unavailable: "},
      {{Kind::command_failed, "exit {}"}, "command failed: exit {}"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(executor_error_text(error), text);
}

}  // namespace
}  // namespace dormiq
