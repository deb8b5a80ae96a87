#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "dormiq-core/model_manager/catalog/catalog.h"
#include "onboarding/host_probe.h"
#include "state/app_state.h"
#include "state/recommendation.h"

namespace tavrin {

struct ModelStatusEntry {
  std::string id;
  std::string role_hint;
  double download_size_gb = 0;
  bool installed = false;

  bool operator==(const ModelStatusEntry&) const = default;
};

struct ModelInventory {
  std::vector<std::string> installed;  // as the model server lists them, tags included
  std::vector<ModelStatusEntry> recommended;
  std::vector<ModelStatusEntry> optional;

  bool operator==(const ModelInventory&) const = default;
};

struct RequiredModelStatus {
  std::vector<ModelStatusEntry> required;  // the missing ones only
  double required_missing_gb = 0;
  bool required_ready = false;
  std::vector<ModelStatusEntry> optional_missing;
  double optional_missing_gb = 0;
  bool runtime_available = false;

  bool operator==(const RequiredModelStatus&) const = default;
};

// The model server's installed names for a base URL, or the listing's error.
using ModelLister = std::function<Result<std::vector<std::string>>(const std::string& base_url)>;

// What both commands read besides the settings.
struct ModelStatusSources {
  HostProbe* probe = nullptr;                     // for a fresh recommendation when none is stored
  std::optional<std::string> model_server_url;    // set when start-up launched the model server
  ModelLister list_installed;
};

// The model server asked when start-up launched none.
inline constexpr std::string_view kDefaultModelServerUrl = "http://127.0.0.1:11434";

[[nodiscard]] std::vector<ModelStatusEntry> inventory_entries(const std::vector<RecommendedModel>& models,
                                                              const std::vector<std::string>& installed);
// Required models (exact id match) not installed, in catalog order.
[[nodiscard]] std::vector<ModelStatusEntry> missing_required_entries(const std::vector<dormiq::ModelEntry>& models,
                                                                     const std::vector<std::string>& required_ids,
                                                                     const std::vector<std::string>& installed);
// Warm-set models that are neither required (exact id match) nor installed, in warm-set order.
[[nodiscard]] std::vector<ModelStatusEntry> missing_optional_entries(const std::vector<RecommendedModel>& warm_set,
                                                                     const std::vector<std::string>& required_ids,
                                                                     const std::vector<std::string>& installed);
[[nodiscard]] RequiredModelStatus compute_required_status(const dormiq::ModelCatalog& catalog,
                                                          const Recommendation& recommendation,
                                                          const std::vector<std::string>& installed,
                                                          bool runtime_available);

// The command bodies. They read a copy of the settings and store nothing; an unreachable model server counts as
// one with no models.
[[nodiscard]] ModelInventory list_model_inventory(const AppState& state, const ModelStatusSources& sources);
[[nodiscard]] RequiredModelStatus required_model_status(const AppState& state, const ModelStatusSources& sources);

[[nodiscard]] std::string encode_model_inventory(const ModelInventory& inventory);
[[nodiscard]] std::string encode_required_model_status(const RequiredModelStatus& status);

}  // namespace tavrin
