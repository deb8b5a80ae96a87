#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrin {

// The host's tier, T0 the lowest. Only the words reach JSON, compared case-sensitively.
enum class HardwareTier { T0, T1, T2, T3, T4 };

[[nodiscard]] std::string_view hardware_tier_word(HardwareTier tier);
[[nodiscard]] Result<HardwareTier> hardware_tier_from_value(const nlohmann::json& value);
void hardware_tier_to_text(HardwareTier tier, std::string& out);

struct RecommendedModel {
  std::string id;  // the model's name at the local model server
  double download_size_gb = 0;
  std::string role_hint;

  bool operator==(const RecommendedModel&) const = default;
};

[[nodiscard]] Result<RecommendedModel> recommended_model_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json recommended_model_to_value(const RecommendedModel& model);
void recommended_model_to_text(const RecommendedModel& model, std::string& out);

// Kept as read: the total need not equal the sum of warm_set, and ids may repeat.
struct Recommendation {
  HardwareTier tier = HardwareTier::T0;
  std::vector<RecommendedModel> warm_set;
  std::vector<RecommendedModel> optional_set;
  double total_download_gb = 0;

  bool operator==(const Recommendation&) const = default;
};

[[nodiscard]] Result<Recommendation> recommendation_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json recommendation_to_value(const Recommendation& recommendation);
void recommendation_to_text(const Recommendation& recommendation, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const RecommendedModel& model);
template <class Json>
Json record_json(const Recommendation& recommendation);

}  // namespace tavrin
