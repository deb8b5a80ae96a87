#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dormiq-core/agent/executor_error.h"

namespace dormiq {

// What the job executor is made from.
struct AgentConfig {
  std::filesystem::path scratch_dir;
  std::string model_server_addr;  // host and port, no scheme
  std::chrono::seconds run_timeout{240};
  uint64_t max_memory_mb = 4096;
  uint32_t max_output_tokens = 4096;
  uint32_t max_context = 8192;
};

// The temporary directory joined with "dormiq-scratch", "127.0.0.1:11434", 240 s, 4096, 4096, 8192.
AgentConfig default_agent_config();

// The successful ends of a run.
struct Completed {
  std::string output;
};
struct CapExceeded {
  std::string detail;
};
struct EgressDenied {};
using ExecOutcome = std::variant<Completed, CapExceeded, EgressDenied>;

// Runs a job in place of the local model server.
class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  virtual std::expected<std::filesystem::path, std::string> prepare_scratch() = 0;
  virtual void cleanup_scratch(const std::filesystem::path& dir) = 0;
  // `max_tokens` is the job's num_predict, a negative option given as 0.
  virtual std::expected<ExecOutcome, ExecutorError> run(std::string_view model, std::string_view prompt,
                                                        uint32_t max_tokens) = 0;
  virtual std::optional<std::string> sandbox_status() const = 0;
};

// The executor of this version: runs nothing and answers "stub-unsandboxed:{model}:{prompt bytes}".
class StubExecutor final : public JobExecutor {
 public:
  explicit StubExecutor(const AgentConfig& config);
  std::expected<std::filesystem::path, std::string> prepare_scratch() override;
  void cleanup_scratch(const std::filesystem::path& dir) override;
  std::expected<ExecOutcome, ExecutorError> run(std::string_view model, std::string_view prompt,
                                                uint32_t max_tokens) override;
  std::optional<std::string> sandbox_status() const override { return std::nullopt; }
};

std::shared_ptr<JobExecutor> make_stub_executor(const AgentConfig& config);

}  // namespace dormiq
