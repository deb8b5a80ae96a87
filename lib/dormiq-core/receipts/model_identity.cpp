/*
 * Builds the JSON forms of a model identity and its sampling settings. The plain form and the
 * canonical, signed form both go through identity_object and sampling_object and differ only in
 * how a temperature or top_p that is not finite is written: null in the plain form, the unsigned
 * integer 0 in the canonical one. Optional fields are left out when absent, while family,
 * provider, version, runtime, sampling and identity_assurance are always written.
 */
#include "dormiq-core/receipts/model_identity.h"

#include <cmath>

namespace dormiq {
namespace {

enum class NonFinite { null, zero };

// A finite float is widened to double before it is stored, so the JSON holds the float's exact
// value; a value that is not finite is never stored as a number.
nlohmann::json widened(float value, NonFinite non_finite) {
  if (std::isfinite(value)) return static_cast<double>(value);
  // 0u makes the replacement an unsigned integer, not a floating-point zero.
  return non_finite == NonFinite::null ? nlohmann::json(nullptr) : nlohmann::json(0u);
}

nlohmann::json sampling_object(const SamplingParams& sampling, NonFinite non_finite) {
  nlohmann::json out = nlohmann::json::object();
  if (sampling.temperature) out["temperature"] = widened(*sampling.temperature, non_finite);
  if (sampling.top_p) out["top_p"] = widened(*sampling.top_p, non_finite);
  // The integer fields are stored as their unsigned types, so they never become floating-point
  // numbers.
  if (sampling.top_k) out["top_k"] = *sampling.top_k;
  if (sampling.seed) out["seed"] = *sampling.seed;
  if (sampling.num_predict) out["num_predict"] = *sampling.num_predict;
  return out;
}

nlohmann::json identity_object(const ModelIdentity& identity, NonFinite non_finite) {
  nlohmann::json out = nlohmann::json::object();
  out["family"] = identity.family;
  out["provider"] = identity.provider;
  out["version"] = identity.version;
  if (identity.weights_digest) out["weights_digest"] = *identity.weights_digest;
  if (identity.quantization) out["quantization"] = *identity.quantization;
  out["runtime"] = identity.runtime;
  if (identity.runtime_version) out["runtime_version"] = *identity.runtime_version;
  if (identity.context_window) out["context_window"] = *identity.context_window;
  if (identity.system_prompt_hash) out["system_prompt_hash"] = *identity.system_prompt_hash;
  // Always written, as {} when no sampling field is set.
  out["sampling"] = sampling_object(identity.sampling, non_finite);
  out["identity_assurance"] = identity_assurance_to_json(identity.identity_assurance);
  return out;
}

}  // namespace

nlohmann::json identity_assurance_to_json(IdentityAssurance assurance) {
  switch (assurance) {
    case IdentityAssurance::hash_verified:
      return "hash_verified";
    case IdentityAssurance::attested:
      return "attested";
    case IdentityAssurance::claimed_only:
      return "claimed_only";
  }
  // Reached only by a value outside the three enumerators, which is written as claimed_only.
  return "claimed_only";
}

nlohmann::json sampling_params_to_json(const SamplingParams& sampling) {
  return sampling_object(sampling, NonFinite::null);
}

nlohmann::json model_identity_to_json(const ModelIdentity& identity) {
  return identity_object(identity, NonFinite::null);
}

nlohmann::json canonical_model_identity(const ModelIdentity& identity) {
  return identity_object(identity, NonFinite::zero);
}

}  // namespace dormiq
