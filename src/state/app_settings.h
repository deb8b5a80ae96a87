#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "state/assessment.h"
#include "state/consent.h"
#include "state/host_capacity.h"
#include "state/node_keys.h"
#include "state/policy.h"
#include "state/recommendation.h"

namespace tavrin {

// The user's persisted settings record. Field order is the order of the text form and of the positional form.
// The member initializers are not the JSON defaults: a fresh state gets its start values from new_app_state, and
// reading applies the defaults of the JSON forms.
struct AppSettings {
  std::string scheduler_url;
  std::optional<std::string> enroll_token;
  std::optional<std::string> node_id;
  std::optional<std::string> node_name;
  std::optional<NodeKeys> keys;  // never reaches the settings store; the store writer drops it
  std::optional<AssessmentResult> assessment;
  bool models_ready = false;
  std::vector<std::string> warm_models;
  std::optional<HostCapacity> host_capacity;
  std::optional<Recommendation> model_recommendation;
  PolicyConfig policy;
  bool autostart = false;
  bool joined = false;
  DonorConsent consent;
  bool engine_enabled = true;
  std::uint64_t min_allowed_build = 1;
  std::vector<std::string> revoked_update_signers;

  bool operator==(const AppSettings&) const = default;
};

// Reads a settings record: an object in its keyed form, an array in its positional form. The first error ends the
// read and is returned as the reader's text. `from_value` takes the value over (the settings store's copy);
// `from_argument` reads a value that stays with the command layer. Both give the same results and errors.
[[nodiscard]] Result<AppSettings> app_settings_from_value(nlohmann::json value);
[[nodiscard]] Result<AppSettings> app_settings_from_argument(const nlohmann::json& value);

// The value form: members sorted by key, `keys` included when present (store writers remove it themselves).
[[nodiscard]] nlohmann::json app_settings_to_value(const AppSettings& settings);

// The text form (the settings commands' reply): members in field order.
void app_settings_to_text(const AppSettings& settings, std::string& out);
[[nodiscard]] std::string reply_app_settings(const AppSettings& settings);

// A private deep copy, taken under the settings read lock before working on the record outside it.
[[nodiscard]] AppSettings clone_app_settings(const AppSettings& settings);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const AppSettings& settings);

}  // namespace tavrin
