#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "state/hardware_profile.h"
#include "state/host_capacity.h"
#include "state/recommendation.h"

namespace tavrin {

// The hardware assessment of the join flow. It arrives only from the settings store or from the page, so it is
// read as it was stored: model_class is plain text, not checked against the tier words or the recommendation.
struct AssessmentResult {
  HardwareProfile profile;
  std::vector<std::string> served_models;
  std::string starter_model;
  bool ollama_installed = false;
  std::string model_class;
  HostCapacity host_capacity;
  Recommendation recommendation;

  bool operator==(const AssessmentResult&) const = default;
};

// null reads as absent.
[[nodiscard]] Result<std::optional<AssessmentResult>> assessment_result_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json assessment_result_to_value(const AssessmentResult& assessment);
void assessment_result_to_text(const AssessmentResult& assessment, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const AssessmentResult& assessment);

}  // namespace tavrin
