#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"

namespace dormiq {

// The body of POST "/v1/run": one caller's request to run one sealed job. The reader checks JSON syntax and
// types only; decoding, opening and admission belong to the job runner.
struct RunRequest {
  std::string job_id;
  int32_t attempt_id = 0;
  std::optional<std::string> node_pseudonym;
  std::string ciphertext_b64;
  std::string recipient_pub_b64;
  std::string caller_box_pub_b64;
  nlohmann::json caps;  // any JSON value; null when absent
  std::string caller_id;
  std::optional<int64_t> pinned_seed;
  std::optional<std::string> parent_output_hash;
  std::string customer_id;
  std::string product_id;
  std::string sensitivity_tier;
  std::string execution_scope;
  std::vector<std::string> allowed_trust_domains;
  std::string policy_hash;

  bool operator==(const RunRequest&) const = default;
};

// Nesting allowed in the record and in the values kept from it, the record's own object or array being level 1.
inline constexpr size_t kRunRequestMaxDepth = 127;

// The field number (0 to 15, declaration order) of a key, compared exactly; nothing for a key to skip.
std::optional<size_t> run_request_field(std::string_view key);

// Reads the raw body. A syntax failure is answered with 400, a data failure with 422.
[[nodiscard]] std::expected<RunRequest, tavrin::strict_json::ReadFailure> run_request_from_json(std::string_view body);

// All sixteen keys; absent optional values as null.
[[nodiscard]] nlohmann::json run_request_to_json(const RunRequest& request);

}  // namespace dormiq
