/*
 * Reads and writes the join flow's hardware assessment. A static field table drives the reader,
 * and nested profile, capacity and recommendation values go to their own readers. A single
 * templated writer serves both JSON kinds and passes the same Json type to the nested record_json
 * overloads. As a result, a sorted value stays sorted all the way down, and the ordered text keeps
 * field order.
 */
#include "state/assessment.h"

#include "common/json_write.h"
#include "state/record_reader.h"
#include "state/string_list.h"

namespace tavrin {

using namespace records;

namespace {

Result<AssessmentResult> read_assessment(const nlohmann::json& value) {
  // All seven fields are required. The table is built once, on the first call, and lists fields in
  // the order the writer emits them.
  static const std::vector<Field<AssessmentResult>> kFields = {
      required_field("profile", &AssessmentResult::profile, hardware_profile_from_value),
      required_field("served_models", &AssessmentResult::served_models, string_list_from_value),
      required_field("starter_model", &AssessmentResult::starter_model, read_string),
      required_field("ollama_installed", &AssessmentResult::ollama_installed, read_bool),
      required_field("model_class", &AssessmentResult::model_class, read_string),
      required_field("host_capacity", &AssessmentResult::host_capacity, host_capacity_from_value),
      required_field("recommendation", &AssessmentResult::recommendation, recommendation_from_value),
  };
  return read_record(value, "AssessmentResult", kFields);
}

}  // namespace

Result<std::optional<AssessmentResult>> assessment_result_from_value(const nlohmann::json& value) {
  // Any value other than null goes through read_assessment, and its error is passed back
  // unchanged.
  return nullable(read_assessment)(value);
}

template <class Json>
Json record_json(const AssessmentResult& assessment) {
  Json served = Json::array();
  for (const auto& model : assessment.served_models) served.push_back(model);
  Json out = Json::object();
  out["profile"] = record_json<Json>(assessment.profile);
  out["served_models"] = std::move(served);
  out["starter_model"] = assessment.starter_model;
  out["ollama_installed"] = assessment.ollama_installed;
  out["model_class"] = assessment.model_class;
  out["host_capacity"] = record_json<Json>(assessment.host_capacity);
  out["recommendation"] = record_json<Json>(assessment.recommendation);
  return out;
}

// Explicit instantiations let other files link against the templates declared in the header.
template nlohmann::json record_json<nlohmann::json>(const AssessmentResult&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const AssessmentResult&);

nlohmann::json assessment_result_to_value(const AssessmentResult& assessment) {
  return record_json<nlohmann::json>(assessment);
}

void assessment_result_to_text(const AssessmentResult& assessment, std::string& out) {
  // Appends to out; it does not replace out's contents.
  append_json(out, record_json<nlohmann::ordered_json>(assessment));
}

}  // namespace tavrin
