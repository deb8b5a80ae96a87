#include "model_convergence/convergence.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/json_write.h"
#include "common/log.h"
#include "dormiq-core/model_manager/catalog/catalog.h"
#include "dormiq-core/model_manager/catalog/recommend.h"
#include "dormiq-core/model_manager/installed_models.h"
#include "state/recommendation.h"

namespace tavrin {
namespace http = tavrin::http;
namespace {

struct SecondFamilyModel {
  std::string_view id;
  double size_gb;
};

// Small models of another family than the usual llama-only start, smallest first. The sizes are this table's own.
constexpr SecondFamilyModel kSecondFamily[] = {
    {"qwen2.5:1.5b", 1.0},
    {"qwen2.5:3b", 1.9},
    {"qwen2.5:7b", 4.7},
};

constexpr double kSecondFamilyDiskMargin = 5.0;

std::string quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// ["a", "b"]
std::string bracketed(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quote(texts[i]);
  return out + "]";
}

// {"a", "b"}
std::string braced(const std::set<std::string>& texts) {
  std::string out = "{";
  bool first = true;
  for (const auto& text : texts) {
    out += (first ? "" : ", ") + quote(text);
    first = false;
  }
  return out + "}";
}

std::vector<std::string> installed_or_none(const std::string& base_url) {
  return dormiq::list_installed_models(base_url).value_or(std::vector<std::string>{});
}

}  // namespace

std::string model_family(std::string_view id) {
  id = id.substr(0, id.find(':'));
  std::string family;
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') break;
    family.push_back(c);
  }
  return family;
}

std::optional<std::string> pick_second_family_model(const std::vector<std::string>& ids, double free_disk_gb) {
  std::set<std::string> families;
  for (const auto& id : ids) families.insert(model_family(id));
  if (families.size() >= 2) return std::nullopt;
  const double budget = std::max(free_disk_gb - kSecondFamilyDiskMargin, 0.0);
  for (const auto& model : kSecondFamily) {
    if (families.contains(model_family(model.id))) continue;
    if (model.size_gb <= budget) return std::string(model.id);
  }
  return std::nullopt;
}

namespace {

void converge(const std::string& base_url, AppState& state, const ConvergenceSources& sources) {
  const HostCapacity capacity = sources.probe_host_capacity();
  const Recommendation recommendation = sources.recommend
                                            ? sources.recommend(capacity)
                                            : dormiq::recommend_models(capacity, dormiq::load_model_catalog());
  const std::string tier(hardware_tier_word(recommendation.tier));
  const std::vector<std::string> warm = dormiq::recommended_model_ids(recommendation.warm_set);

  const std::vector<std::string> installed = installed_or_none(base_url);
  std::vector<std::string> to_pull = dormiq::select_models_not_installed(warm, installed);
  std::vector<std::string> all = installed;
  all.insert(all.end(), to_pull.begin(), to_pull.end());

  if (auto second = pick_second_family_model(all, capacity.free_disk_gb)) {
    std::vector<std::string> families;
    for (const auto& id : all) families.push_back(model_family(id));
    log_fmt("models: only one family present ({}) — adding {} so independent review is possible at all",
            bracketed(families), *second);
    to_pull.push_back(*second);
  }
  if (to_pull.empty()) {
    log_fmt("models: converged ({} installed, tier {}) — nothing to pull", installed.size(), tier);
    return;
  }
  log_fmt("models: host {:.0f} GB RAM / {:.0f} GB free disk / tier {} → pulling {} missing: {}", capacity.total_ram_gb,
          capacity.free_disk_gb, tier, to_pull.size(), bracketed(to_pull));

  // Two runs pulling the same model at once would only race each other; the page's run shows its progress, so it
  // goes first and convergence stops before its next model once the page has started.
  dormiq::RunOptions options;
  if (sources.page_downloader) {
    options.turn = dormiq::RunOptions::Turn::Background;
    options.turns = &sources.page_downloader->turns();
  }
  auto downloader = dormiq::new_model_downloader();
  auto pulled = dormiq::download_models(*downloader, base_url, to_pull, http::default_client(), options);
  if (!pulled && pulled.error().kind == dormiq::DownloadError::Kind::Cancelled && options.turns &&
      options.turns->foreground_has_started()) {
    log_line("models: the first-run page is downloading models — convergence leaves the pulls to it this launch");
    return;
  }
  if (!pulled) {
    log_fmt("models: pull failed ({}) — the app still works with what is installed; convergence retries on next launch",
            pulled.error().display());
    return;
  }

  const std::vector<std::string> now_installed = installed_or_none(base_url);
  std::set<std::string> families;
  for (const auto& name : now_installed) families.insert(model_family(name));
  log_fmt("models: pulled {} — now {} installed across {} famil{} {}", pulled->size(), now_installed.size(),
          families.size(), families.size() == 1 ? "y" : "ies", braced(families));
  if (families.size() <= 1)
    log_line(
        "models: WARNING still only one family — independent review cannot run on this machine until a second "
        "family is present");

  auto settings = state.settings.write();
  settings->warm_models = now_installed;
  settings->models_ready = !pulled->empty();
}

}  // namespace

void converge_models(const std::string& base_url, AppState& state, const ConvergenceSources& sources) {
  try {
    converge(base_url, state, sources);
  } catch (const std::exception& e) {
    log_fmt("models: convergence stopped ({})", e.what());
  } catch (...) {
    log_line("models: convergence stopped (unknown error)");
  }
}

}  // namespace tavrin
