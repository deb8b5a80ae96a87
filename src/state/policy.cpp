/*
 * Converts PolicyConfig to and from JSON. The reader table maps each member to its key and value
 * rule, and the writer emits the same eight keys. The value form is sorted by nlohmann::json, and
 * the text form keeps field order.
 */
#include "state/policy.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

Result<PolicyConfig> policy_config_from_value(const nlohmann::json& value) {
  // The two schedule hours are optional fields, so a missing member and null both read as absent,
  // while every other key must be present; in the array form the array must still reach each
  // optional position.
  static const std::vector<Field<PolicyConfig>> kFields = {
      required_field("idle_threshold_minutes", &PolicyConfig::idle_threshold_minutes, read_u32),
      required_field("battery_min_percent", &PolicyConfig::battery_min_percent, read_u32),
      required_field("ac_only", &PolicyConfig::ac_only, read_bool),
      optional_field("schedule_start_hour", &PolicyConfig::schedule_start_hour, read_u32),
      optional_field("schedule_end_hour", &PolicyConfig::schedule_end_hour, read_u32),
      required_field("max_concurrent_jobs", &PolicyConfig::max_concurrent_jobs, read_u32),
      required_field("user_paused", &PolicyConfig::user_paused, read_bool),
      required_field("instant_off", &PolicyConfig::instant_off, read_bool),
  };
  return read_record(value, "PolicyConfig", kFields);
}

template <class Json>
Json record_json(const PolicyConfig& policy) {
  Json out = Json::object();
  out["idle_threshold_minutes"] = policy.idle_threshold_minutes;
  out["battery_min_percent"] = policy.battery_min_percent;
  out["ac_only"] = policy.ac_only;
  // An absent hour is written as null rather than left out, and null reads back as absent through
  // optional_field.
  out["schedule_start_hour"] = policy.schedule_start_hour ? Json(*policy.schedule_start_hour) : Json(nullptr);
  out["schedule_end_hour"] = policy.schedule_end_hour ? Json(*policy.schedule_end_hour) : Json(nullptr);
  out["max_concurrent_jobs"] = policy.max_concurrent_jobs;
  out["user_paused"] = policy.user_paused;
  out["instant_off"] = policy.instant_off;
  return out;
}

template nlohmann::json record_json<nlohmann::json>(const PolicyConfig&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const PolicyConfig&);

nlohmann::json policy_config_to_value(const PolicyConfig& policy) { return record_json<nlohmann::json>(policy); }

void policy_config_to_text(const PolicyConfig& policy, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(policy));
}

}  // namespace tavrin
