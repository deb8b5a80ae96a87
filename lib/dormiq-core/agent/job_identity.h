#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dormiq-core/agent/generation_options.h"
#include "dormiq-core/receipts/model_identity.h"

namespace dormiq {

// What the model server told about a job's model; each fact may be unknown.
struct ModelFacts {
  std::optional<std::string> weights_digest;
  std::optional<std::string> runtime_version;
  std::optional<std::string> quantization;
};

// The trimmed name split at its first ":" into family and version (empty when there is no ":").
std::pair<std::string, std::string> split_model_tag(std::string_view model);

// "self", "customer", "household", "zelt_owned" or "self_device", after trimming and lower-casing.
bool is_owner_kind(std::string_view kind);

// SHA-256 of the input's top-level "system" text when it is a non-empty string.
std::optional<std::string> hash_system_prompt(const nlohmann::json& input);

// A job's identity: the weights digest is kept, and the identity hash-verified, only on an owner node.
ModelIdentity build_model_identity(std::string_view model, std::string_view node_kind, const GenerationOptions& options,
                                   const nlohmann::json& input, const std::optional<ModelFacts>& facts);

}  // namespace dormiq
