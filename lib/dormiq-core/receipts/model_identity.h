#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dormiq {

struct SamplingParams {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<uint64_t> seed;
  std::optional<uint32_t> num_predict;
  bool operator==(const SamplingParams&) const = default;
};

enum class IdentityAssurance { hash_verified, attested, claimed_only };

// Which model produced a job's output and how it ran.
struct ModelIdentity {
  std::string family;
  std::string provider;
  std::string version;
  std::optional<std::string> weights_digest;
  std::optional<std::string> quantization;
  std::string runtime;
  std::optional<std::string> runtime_version;
  std::optional<uint32_t> context_window;
  std::optional<std::string> system_prompt_hash;
  SamplingParams sampling;
  IdentityAssurance identity_assurance = IdentityAssurance::claimed_only;
  bool operator==(const ModelIdentity&) const = default;
};

nlohmann::json identity_assurance_to_json(IdentityAssurance assurance);
// Absent fields are left out; a temperature or top_p that is not finite becomes null.
nlohmann::json sampling_params_to_json(const SamplingParams& sampling);
nlohmann::json model_identity_to_json(const ModelIdentity& identity);
// The signed form: as the JSON form, except that a non-finite temperature or top_p is the integer 0.
nlohmann::json canonical_model_identity(const ModelIdentity& identity);

}  // namespace dormiq
