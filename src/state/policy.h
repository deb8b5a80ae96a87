#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace tavrin {

// The user's policy for lending this machine's idle compute. Nothing applies it yet; it is carried, stored and
// handed to the page unchanged, so no range is enforced on any field. The member initializers are the start values
// of a fresh state.
struct PolicyConfig {
  std::uint32_t idle_threshold_minutes = 5;
  std::uint32_t battery_min_percent = 40;
  bool ac_only = false;
  std::optional<std::uint32_t> schedule_start_hour;
  std::optional<std::uint32_t> schedule_end_hour;
  std::uint32_t max_concurrent_jobs = 1;
  bool user_paused = false;
  bool instant_off = false;

  bool operator==(const PolicyConfig&) const = default;
};

[[nodiscard]] Result<PolicyConfig> policy_config_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json policy_config_to_value(const PolicyConfig& policy);
void policy_config_to_text(const PolicyConfig& policy, std::string& out);

// The record as a JSON value: nlohmann::json sorts the members by key (value form), nlohmann::ordered_json keeps
// field order (text form). Defined for those two types.
template <class Json>
Json record_json(const PolicyConfig& policy);

}  // namespace tavrin
