/*
 * Reads and writes the AppSettings record as JSON. Reading goes through a static table of field
 * descriptors handed to read_record, each naming a JSON member, the settings member it fills, a
 * reader, and whether it is required, optional or defaulted with a fallback. Writing builds the
 * object member by member in one fixed order, and is instantiated for both plain and
 * insertion-ordered JSON; the text form uses the ordered variant so its members keep that order.
 */
#include "state/app_settings.h"

#include "common/json_write.h"
#include "state/record_reader.h"
#include "state/string_list.h"

namespace tavrin {

using namespace records;

namespace {

// Fallback for defaulted optional members: a missing member reads as absent.
template <class T>
std::optional<T> absent() {
  return std::nullopt;
}

Result<AppSettings> read_app_settings(const nlohmann::json& value) {
  // Built once on first use. scheduler_url, policy, autostart and joined are required; a missing
  // models_ready reads as false, engine_enabled as true, min_allowed_build as 1, and missing lists
  // as empty.
  static const std::vector<Field<AppSettings>> kFields = {
      required_field("scheduler_url", &AppSettings::scheduler_url, read_string),
      optional_field("enroll_token", &AppSettings::enroll_token, read_string),
      optional_field("node_id", &AppSettings::node_id, read_string),
      optional_field("node_name", &AppSettings::node_name, read_string),
      defaulted_field("keys", &AppSettings::keys, nullable(node_keys_from_value), absent<NodeKeys>),
      // The assessment reader already reads null as absent.
      Field<AppSettings>{"assessment", FieldKind::optional,
                         [](const nlohmann::json& member, AppSettings& settings) -> Status {
                           // A failing assessment read ends the whole record read with that error.
                           settings.assessment = TRY(assessment_result_from_value(member));
                           return {};
                         },
                         [](AppSettings& settings) { settings.assessment = std::nullopt; }},
      defaulted_field("models_ready", &AppSettings::models_ready, read_bool, [] { return false; }),
      defaulted_field("warm_models", &AppSettings::warm_models, string_list_from_value,
                      [] { return std::vector<std::string>(); }),
      defaulted_field("host_capacity", &AppSettings::host_capacity, nullable(host_capacity_from_value),
                      absent<HostCapacity>),
      defaulted_field("model_recommendation", &AppSettings::model_recommendation, nullable(recommendation_from_value),
                      absent<Recommendation>),
      required_field("policy", &AppSettings::policy, policy_config_from_value),
      required_field("autostart", &AppSettings::autostart, read_bool),
      required_field("joined", &AppSettings::joined, read_bool),
      // A record without a consent member agreed to no consent text: empty version, unlike a consent object
      // without a version member.
      defaulted_field("consent", &AppSettings::consent, donor_consent_from_value, [] { return DonorConsent{}; }),
      defaulted_field("engine_enabled", &AppSettings::engine_enabled, read_bool, [] { return true; }),
      defaulted_field("min_allowed_build", &AppSettings::min_allowed_build, read_u64, [] { return std::uint64_t{1}; }),
      defaulted_field("revoked_update_signers", &AppSettings::revoked_update_signers, string_list_from_value,
                      [] { return std::vector<std::string>(); }),
  };
  return read_record(value, "AppSettings", kFields);
}

template <class Json>
Json optional_text(const std::optional<std::string>& text) {
  // Absent text is written as null rather than left out.
  return text ? Json(*text) : Json(nullptr);
}

template <class Json>
Json text_list(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

}  // namespace

template <class Json>
Json record_json(const AppSettings& settings) {
  // keys, host_capacity and model_recommendation are left out when absent, while absent texts and
  // assessment are written as null; both forms read back as absent.
  Json out = Json::object();
  out["scheduler_url"] = settings.scheduler_url;
  out["enroll_token"] = optional_text<Json>(settings.enroll_token);
  out["node_id"] = optional_text<Json>(settings.node_id);
  out["node_name"] = optional_text<Json>(settings.node_name);
  if (settings.keys) out["keys"] = record_json<Json>(*settings.keys);
  out["assessment"] = settings.assessment ? record_json<Json>(*settings.assessment) : Json(nullptr);
  out["models_ready"] = settings.models_ready;
  out["warm_models"] = text_list<Json>(settings.warm_models);
  if (settings.host_capacity) out["host_capacity"] = record_json<Json>(*settings.host_capacity);
  if (settings.model_recommendation) out["model_recommendation"] = record_json<Json>(*settings.model_recommendation);
  out["policy"] = record_json<Json>(settings.policy);
  out["autostart"] = settings.autostart;
  out["joined"] = settings.joined;
  out["consent"] = record_json<Json>(settings.consent);
  out["engine_enabled"] = settings.engine_enabled;
  out["min_allowed_build"] = settings.min_allowed_build;
  out["revoked_update_signers"] = text_list<Json>(settings.revoked_update_signers);
  return out;
}

// The template is defined in this file, so these two instantiations are the only forms other files
// can link against.
template nlohmann::json record_json<nlohmann::json>(const AppSettings&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const AppSettings&);

// Both entry points share one reader and so accept exactly the same records.
Result<AppSettings> app_settings_from_value(nlohmann::json value) { return read_app_settings(value); }

Result<AppSettings> app_settings_from_argument(const nlohmann::json& value) { return read_app_settings(value); }

nlohmann::json app_settings_to_value(const AppSettings& settings) { return record_json<nlohmann::json>(settings); }

void app_settings_to_text(const AppSettings& settings, std::string& out) {
  // Ordered JSON keeps the members in the order record_json inserted them.
  append_json(out, record_json<nlohmann::ordered_json>(settings));
}

std::string reply_app_settings(const AppSettings& settings) {
  std::string out;
  app_settings_to_text(settings, out);
  return out;
}

// A plain member-wise copy.
AppSettings clone_app_settings(const AppSettings& settings) { return settings; }

}  // namespace tavrin
