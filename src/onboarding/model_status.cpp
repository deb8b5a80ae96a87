/*
 * Builds the page's two model answers: an inventory of recommended and optional models with
 * installed flags, and the required-model status with missing sizes and runtime availability. Both
 * start from take_snapshot, which copies the stored recommendation, loads the catalog, falls back
 * to a fresh recommendation from a probe, and lists the installed names on the model server. Pure
 * functions then match catalog and recommendation ids against that list, and the encoders write
 * ordered JSON.
 */
#include "onboarding/model_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "dormiq-core/model_manager/catalog/recommend.h"
#include "dormiq-core/model_manager/installed_models.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Exact id match, used only against the catalog's required ids.
bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sum of download sizes; 0 for an empty list.
double total_gb(const std::vector<ModelStatusEntry>& entries) {
  double sum = 0;
  for (const auto& entry : entries) sum += entry.download_size_gb;
  return sum;
}

struct Snapshot {
  dormiq::ModelCatalog catalog;
  Recommendation recommendation;
  std::string base_url;
  std::vector<std::string> installed;
  // Tells a server that failed to answer from one that listed no models; installed is empty in
  // both cases.
  bool server_answered = false;
};

// The steps both commands share: settings copy, catalog, recommendation, installed names.
Snapshot take_snapshot(const AppState& state, const ModelStatusSources& sources) {
  std::optional<Recommendation> stored;
  {
    // The recommendation is copied inside this block, so the read lock is released before the
    // probe and the server call, which can take seconds.
    auto settings = state.settings.read();
    // A stored recommendation is preferred over the assessment's.
    if (settings->model_recommendation) {
      stored = settings->model_recommendation;
    } else if (settings->assessment) {
      stored = settings->assessment->recommendation;
    }
  }
  // The catalog is loaded again on every call.
  Snapshot snap{dormiq::load_model_catalog(), {}, {}, {}};
  // A fresh recommendation serves this answer only; storing one is the probe command's job.
  snap.recommendation = stored ? std::move(*stored)
                               : dormiq::recommend_models(sources.probe->probe_host_capacity(), snap.catalog);
  snap.base_url = sources.model_server_url.value_or(std::string(kDefaultModelServerUrl));
  // A failed listing leaves installed empty, so every entry then shows as not installed.
  if (auto names = sources.list_installed(snap.base_url)) {
    snap.installed = std::move(*names);
    snap.server_answered = true;
  }
  return snap;
}

Json entries_json(const std::vector<ModelStatusEntry>& entries) {
  // Ordered JSON keeps insertion order, so each item's keys appear as id, role_hint,
  // download_size_gb, installed.
  Json array = Json::array();
  for (const auto& e : entries) {
    Json item = Json::object();
    item["id"] = e.id;
    item["role_hint"] = e.role_hint;
    item["download_size_gb"] = json_float<Json>(e.download_size_gb);
    item["installed"] = e.installed;
    array.push_back(std::move(item));
  }
  return array;
}

}  // namespace

std::vector<ModelStatusEntry> inventory_entries(const std::vector<RecommendedModel>& models,
                                                const std::vector<std::string>& installed) {
  std::vector<ModelStatusEntry> out;
  for (const auto& m : models)
    out.push_back({m.id, m.role_hint, m.download_size_gb, dormiq::is_model_installed(installed, m.id)});
  return out;
}

std::vector<ModelStatusEntry> missing_required_entries(const std::vector<dormiq::ModelEntry>& models,
                                                       const std::vector<std::string>& required_ids,
                                                       const std::vector<std::string>& installed) {
  std::vector<ModelStatusEntry> out;
  // Follows catalog order, not required_ids order; a required id absent from the catalog never
  // shows up.
  for (const auto& m : models)
    if (listed(required_ids, m.id) && !dormiq::is_model_installed(installed, m.id))
      out.push_back({m.id, m.role_hint, m.download_size_gb, false});
  return out;
}

std::vector<ModelStatusEntry> missing_optional_entries(const std::vector<RecommendedModel>& warm_set,
                                                       const std::vector<std::string>& required_ids,
                                                       const std::vector<std::string>& installed) {
  std::vector<ModelStatusEntry> out;
  // Warm models that are also required are skipped here, so a missing required model is counted
  // only once, under required.
  for (const auto& m : warm_set)
    if (!listed(required_ids, m.id) && !dormiq::is_model_installed(installed, m.id))
      out.push_back({m.id, m.role_hint, m.download_size_gb, false});
  return out;
}

RequiredModelStatus compute_required_status(const dormiq::ModelCatalog& catalog, const Recommendation& recommendation,
                                            const std::vector<std::string>& installed, bool runtime_available) {
  const std::vector<std::string> required_ids = dormiq::required_catalog_models(catalog);
  RequiredModelStatus status;
  status.required = missing_required_entries(catalog.models, required_ids, installed);
  status.optional_missing = missing_optional_entries(recommendation.warm_set, required_ids, installed);
  // Two missing models of 4.7 and 1.2 GB give 5.9.
  status.required_missing_gb = total_gb(status.required);
  status.optional_missing_gb = total_gb(status.optional_missing);
  // Independent of the runtime flag; also true when the catalog marks no model required.
  status.required_ready = status.required.empty();
  status.runtime_available = runtime_available;
  return status;
}

ModelInventory list_model_inventory(const AppState& state, const ModelStatusSources& sources) {
  Snapshot snap = take_snapshot(state, sources);
  ModelInventory inventory;
  inventory.recommended = inventory_entries(snap.recommendation.warm_set, snap.installed);
  inventory.optional = inventory_entries(snap.recommendation.optional_set, snap.installed);
  // Moved last, since both entry lists above read it.
  inventory.installed = std::move(snap.installed);
  return inventory;
}

RequiredModelStatus required_model_status(const AppState& state, const ModelStatusSources& sources) {
  Snapshot snap = take_snapshot(state, sources);
  // A server that answers is a runtime, whoever started it; the program check runs after the listing, and only
  // when neither start-up's model server nor an answer settles it.
  const bool runtime =
      sources.model_server_url.has_value() || snap.server_answered || sources.probe->is_model_runtime_installed();
  return compute_required_status(snap.catalog, snap.recommendation, snap.installed, runtime);
}

std::string encode_model_inventory(const ModelInventory& inventory) {
  Json out = Json::object();
  out["installed"] = inventory.installed;
  out["recommended"] = entries_json(inventory.recommended);
  out["optional"] = entries_json(inventory.optional);
  return write_json(out);
}

std::string encode_required_model_status(const RequiredModelStatus& status) {
  Json out = Json::object();
  out["required"] = entries_json(status.required);
  out["required_missing_gb"] = json_float<Json>(status.required_missing_gb);
  out["required_ready"] = status.required_ready;
  out["optional_missing"] = entries_json(status.optional_missing);
  out["optional_missing_gb"] = json_float<Json>(status.optional_missing_gb);
  out["runtime_available"] = status.runtime_available;
  return write_json(out);
}

}  // namespace tavrin
