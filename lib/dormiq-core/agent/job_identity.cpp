/*
 * Derives the model identity a receipt records: the model name split into family and version, a
 * hash of the system prompt, the sampling options, and facts from the model server. Whether the
 * weights digest is kept, and the identity marked hash-verified, depends on the node kind and on a
 * known digest.
 */
#include "dormiq-core/agent/job_identity.h"

#include "common/sha256.h"
#include "common/text.h"

namespace dormiq {

std::pair<std::string, std::string> split_model_tag(std::string_view model) {
  const std::string_view trimmed = tavrin::trim_unicode_whitespace(model);
  // Only the first colon splits: "llama3:8b:q4" gives "llama3" and "8b:q4"; " llama3 " gives
  // "llama3" and an empty version.
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return {std::string(trimmed), std::string()};
  return {std::string(trimmed.substr(0, colon)), std::string(trimmed.substr(colon + 1))};
}

bool is_owner_kind(std::string_view kind) {
  // "  Self " matches; any kind outside the five is not an owner.
  const std::string normal = tavrin::unicode_lower(tavrin::trim_unicode_whitespace(kind));
  return normal == "self" || normal == "customer" || normal == "household" || normal == "zelt_owned" ||
         normal == "self_device";
}

std::optional<std::string> hash_system_prompt(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("system");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const auto& system = it->get_ref<const std::string&>();
  // An empty system text yields no hash, the same as a missing one.
  if (system.empty()) return std::nullopt;
  return tavrin::sha256_hex(system);
}

ModelIdentity build_model_identity(std::string_view model, std::string_view node_kind, const GenerationOptions& options,
                                   const nlohmann::json& input, const std::optional<ModelFacts>& facts) {
  // Negative counts become 0, e.g. num_ctx -5 gives context_window 0.
  auto non_negative = [](int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); };
  ModelIdentity identity;
  auto [family, version] = split_model_tag(model);
  identity.family = std::move(family);
  identity.version = std::move(version);
  identity.provider = "ollama";
  identity.runtime = "ollama";
  // An owner node without a known digest stays claimed_only; a non-owner node never keeps the
  // digest, even when the server reports one.
  const bool verified = is_owner_kind(node_kind) && facts && facts->weights_digest;
  if (verified) identity.weights_digest = facts->weights_digest;
  // Quantization and runtime version are kept on any node kind.
  if (facts) {
    identity.quantization = facts->quantization;
    identity.runtime_version = facts->runtime_version;
  }
  identity.context_window = non_negative(options.num_ctx);
  identity.system_prompt_hash = hash_system_prompt(input);
  identity.sampling.temperature = options.temperature;
  identity.sampling.top_p = options.top_p;
  identity.sampling.top_k = options.top_k;
  // The seed's 64 bits read as unsigned: -1 becomes 2^64 - 1.
  if (options.seed) identity.sampling.seed = static_cast<uint64_t>(*options.seed);
  identity.sampling.num_predict = non_negative(options.num_predict);
  identity.identity_assurance = verified ? IdentityAssurance::hash_verified : IdentityAssurance::claimed_only;
  return identity;
}

}  // namespace dormiq
