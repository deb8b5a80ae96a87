/*
 * Converts hardware tiers, recommended models and recommendations to and from JSON. A tier is
 * stored as its word, and the word's index in one shared list is the enum value, so the list order
 * must match HardwareTier. Records are read through the shared field tables and written by
 * record_json, sorted for the value form and in field order for the text form. A recommendation
 * writes its models by calling the model writer for each one.
 */
#include "state/recommendation.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

namespace {

const std::vector<std::string_view>& hardware_tier_words() {
  // Positions follow the enum: "T2" is at index 2 and so reads back as HardwareTier::T2.
  static const std::vector<std::string_view> kWords = {"T0", "T1", "T2", "T3", "T4"};
  return kWords;
}

}  // namespace

// The enum value is used directly as the index into the word list.
std::string_view hardware_tier_word(HardwareTier tier) { return hardware_tier_words()[static_cast<std::size_t>(tier)]; }

Result<HardwareTier> hardware_tier_from_value(const nlohmann::json& value) {
  // read_word returns the word's index, which is cast back to the enum; an unknown or differently
  // cased word fails with the unknown-variant error.
  return static_cast<HardwareTier>(TRY(read_word(value, hardware_tier_words())));
}

void hardware_tier_to_text(HardwareTier tier, std::string& out) { append_json_string(out, hardware_tier_word(tier)); }

Result<RecommendedModel> recommended_model_from_value(const nlohmann::json& value) {
  static const std::vector<Field<RecommendedModel>> kFields = {
      required_field("id", &RecommendedModel::id, read_string),
      required_field("download_size_gb", &RecommendedModel::download_size_gb, read_f64),
      required_field("role_hint", &RecommendedModel::role_hint, read_string),
  };
  return read_record(value, "RecommendedModel", kFields);
}

Result<Recommendation> recommendation_from_value(const nlohmann::json& value) {
  static const std::vector<Field<Recommendation>> kFields = {
      required_field("tier", &Recommendation::tier, hardware_tier_from_value),
      required_field("warm_set", &Recommendation::warm_set, list_of(recommended_model_from_value)),
      required_field("optional_set", &Recommendation::optional_set, list_of(recommended_model_from_value)),
      required_field("total_download_gb", &Recommendation::total_download_gb, read_f64),
  };
  return read_record(value, "Recommendation", kFields);
}

template <class Json>
Json record_json(const RecommendedModel& model) {
  Json out = Json::object();
  out["id"] = model.id;
  out["download_size_gb"] = json_float<Json>(model.download_size_gb);
  out["role_hint"] = model.role_hint;
  return out;
}

template <class Json>
Json record_json(const Recommendation& recommendation) {
  auto models = [](const std::vector<RecommendedModel>& list) {
    Json array = Json::array();
    // Each model is written with the same Json type as the outer record, so one call yields one
    // form throughout, sorted or field-ordered.
    for (const auto& model : list) array.push_back(record_json<Json>(model));
    return array;
  };
  Json out = Json::object();
  // Copied into a std::string because the tier word is a string_view.
  out["tier"] = std::string(hardware_tier_word(recommendation.tier));
  out["warm_set"] = models(recommendation.warm_set);
  out["optional_set"] = models(recommendation.optional_set);
  out["total_download_gb"] = json_float<Json>(recommendation.total_download_gb);
  return out;
}

template nlohmann::json record_json<nlohmann::json>(const RecommendedModel&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const RecommendedModel&);
template nlohmann::json record_json<nlohmann::json>(const Recommendation&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const Recommendation&);

nlohmann::json recommended_model_to_value(const RecommendedModel& model) { return record_json<nlohmann::json>(model); }

void recommended_model_to_text(const RecommendedModel& model, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(model));
}

nlohmann::json recommendation_to_value(const Recommendation& recommendation) {
  return record_json<nlohmann::json>(recommendation);
}

void recommendation_to_text(const Recommendation& recommendation, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(recommendation));
}

}  // namespace tavrin
