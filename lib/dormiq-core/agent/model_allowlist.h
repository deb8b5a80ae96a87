#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dormiq-core/agent/run_request.h"

namespace dormiq {

// The models the agent accepts, kept only as sha256_hex digests of their exact names.
using ModelAllowlist = std::unordered_set<std::string>;

// The model a job runs on when it names none.
inline constexpr std::string_view kDefaultJobModel = "llama3.2";

ModelAllowlist default_model_allowlist();
// The built-in names plus the given ones; repeats add nothing.
ModelAllowlist build_model_allowlist(const std::vector<std::string>& names);
// Exact bytes: no trimming, no case change, no tag added. A refusal carries the model text unchanged.
std::expected<void, std::string> is_model_allowlisted(const ModelAllowlist& allowlist, std::string_view model);

// The input's "model" text when given, else the string "model" of the request's caps object, else nothing.
std::optional<std::string_view> resolve_job_model(std::optional<std::string_view> input_model,
                                                  const RunRequest& request);

}  // namespace dormiq
