/*
 * Supplies the agent's default configuration and the stub executor, which runs no model. The
 * stub's scratch is a randomly named path under the temporary directory that prepare_scratch does
 * not create; cleanup removes it if it exists.
 */
#include "dormiq-core/agent/job_executor.h"

#include <fmt/format.h>
#include <sodium.h>

#include <system_error>

namespace dormiq {
namespace {

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // Falls back to "/tmp" when the temporary directory cannot be determined.
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

AgentConfig default_agent_config() {
  AgentConfig config;
  config.scratch_dir = temp_dir() / "dormiq-scratch";
  config.model_server_addr = "127.0.0.1:11434";
  return config;
}

StubExecutor::StubExecutor(const AgentConfig& /*config*/) {}

std::expected<std::filesystem::path, std::string> StubExecutor::prepare_scratch() {
  // libsodium must be initialised before randombytes_buf; a repeated call is harmless and the
  // result is not checked.
  [[maybe_unused]] const int ready = sodium_init();
  uint64_t id = 0;
  randombytes_buf(&id, sizeof id);
  return temp_dir() / fmt::format("dormiq-stub-{}", id);
}

void StubExecutor::cleanup_scratch(const std::filesystem::path& dir) {
  std::error_code ignored;
  // Errors are ignored, so a missing directory is no failure.
  std::filesystem::remove_all(dir, ignored);
}

std::expected<ExecOutcome, ExecutorError> StubExecutor::run(std::string_view model, std::string_view prompt,
                                                            uint32_t /*max_tokens*/) {
  // For model "llama3:8b" and prompt "hi" this gives "stub-unsandboxed:llama3:8b:2"; max_tokens is
  // ignored.
  return Completed{fmt::format("stub-unsandboxed:{}:{}", model, prompt.size())};
}

std::shared_ptr<JobExecutor> make_stub_executor(const AgentConfig& config) {
  return std::make_shared<StubExecutor>(config);
}

}  // namespace dormiq
