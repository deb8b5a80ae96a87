#pragma once

#include <expected>
#include <string>

#include "dormiq-core/agent/agent_state.h"
#include "dormiq-core/agent/generation_options.h"
#include "dormiq-core/agent/model_allowlist.h"
#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/agent/run_request.h"
#include "dormiq-core/receipts/job_receipt.h"

namespace dormiq {

// Why a job failed. `detail` is the model name, the denial code or the executor's or model server's text;
// `limit` is set for an option over its limit.
struct JobError {
  enum class Kind {
    DecryptionFailed,
    NodeKilled,
    OptionLimit,
    ModelNotAllowlisted,
    TrustDenied,
    SandboxBlocked,
    OllamaUnavailable,
  };
  Kind kind;
  std::string detail;
  OptionLimitError limit;
};

// "{code}: {message}" for an option limit; the carried detail for the others.
std::string job_error_text(const JobError& error);

// The limits every job is held to.
inline constexpr OptionLimits kJobOptionLimits{8192, 4096, 8, 65536};
inline constexpr std::string_view kReceiptSchemaVersion = "2";

struct JobRunnerSeams {
  RetrySchedule generation_retry;
};

// Runs one sealed job from admission to its signed receipt, with the output sealed to the caller. All inputs are
// checked before anything is generated, the caller's box key included; the job is counted and its receipt hash
// becomes the next parent only once its output has been sealed, so a receipt that cannot be delivered never
// enters the chain. Without an executor the job is generated on the local model server.
std::expected<SignedReceipt, JobError> run_job(const AgentContext& context, AgentStats& stats,
                                               const RunRequest& request, JobExecutor* executor,
                                               const ModelAllowlist* allowlist, const JobRunnerSeams& seams = {});

}  // namespace dormiq
