#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "state/recommendation.h"

namespace dormiq {

// One local model the shell knows how to use. Sizes are in units of 2^30 bytes.
struct ModelEntry {
  std::string id;  // the name the model server pulls and lists
  std::string runtime;
  double download_size_gb = 0;
  double min_ram_gb = 0;
  double min_vram_gb = 0;  // counts only when gpu_required
  bool gpu_required = false;
  std::string role_hint;
  std::vector<std::string> tiers;

  bool operator==(const ModelEntry&) const = default;
};

using IdListMap = std::unordered_map<std::string, std::vector<std::string>>;

// The model catalog compiled into the program. Lists keep their order: it is the order models are offered in.
struct ModelCatalog {
  std::string version;
  std::vector<ModelEntry> models;
  IdListMap tier_warm_sets;  // keyed by tier word "T0".."T4"
  IdListMap tier_optional;   // keyed by tier word
  IdListMap disk_warm_sets;  // keyed by disk class "constrained", "moderate", "generous"
  std::vector<std::string> required_models;

  bool operator==(const ModelCatalog&) const = default;
};

// The built-in catalog text, exactly as compiled in.
[[nodiscard]] std::string_view builtin_catalog_text();

// Reads a catalog text: unknown keys are skipped, a known key given twice, a value of the wrong type or a missing
// key without a default fails the whole read.
[[nodiscard]] tavrin::Result<ModelCatalog> parse_model_catalog(std::string_view text);

// Parses the built-in text afresh. That text always parses; should a broken build ever ship one that does not,
// the process ends with "embedded model catalog JSON: <reason>" rather than run without a catalog.
[[nodiscard]] ModelCatalog load_model_catalog();

// Lookups compare ids and keys byte for byte, with no case folding and no tag handling; the first match wins.
[[nodiscard]] std::vector<std::string> required_catalog_models(const ModelCatalog& catalog);
[[nodiscard]] std::vector<std::string> filter_ids_in_catalog(const std::vector<std::string>& ids,
                                                             const ModelCatalog& catalog);
[[nodiscard]] std::vector<std::string> tier_warm_set(const ModelCatalog& catalog, std::string_view tier);
[[nodiscard]] std::vector<std::string> tier_optional_set(const ModelCatalog& catalog, std::string_view tier);
[[nodiscard]] std::vector<std::string> disk_warm_set(const ModelCatalog& catalog, std::string_view disk_class);
[[nodiscard]] const ModelEntry* find_model_entry(const ModelCatalog& catalog, std::string_view id);
[[nodiscard]] std::optional<tavrin::RecommendedModel> recommended_model_for_id(const ModelCatalog& catalog,
                                                                               std::string_view id);
[[nodiscard]] std::vector<tavrin::RecommendedModel> recommended_models_for_ids(const ModelCatalog& catalog,
                                                                               const std::vector<std::string>& ids);

}  // namespace dormiq
