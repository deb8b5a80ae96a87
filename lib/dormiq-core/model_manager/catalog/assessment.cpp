/*
 * Derives the registration's hardware profile and the join flow's assessment from the measured
 * host capacity. build_assessment loads the built-in catalog on each call, takes the
 * recommendation from it, and picks the starter model from the served ids.
 */
#include "dormiq-core/model_manager/catalog/assessment.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "dormiq-core/model_manager/catalog/recommend.h"

namespace dormiq {

namespace {

std::uint32_t whole_gb_up(double gb) {
  // Examples: 15.2 gives 16, 0.0 and -3 give 0, and anything at or past 4294967295, infinity
  // included, gives that maximum.
  if (std::isnan(gb)) return 0;
  const double up = std::ceil(gb);
  if (up <= 0) return 0;
  if (up >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(up);
}

}  // namespace

tavrin::HardwareProfile hardware_profile_from_capacity(const tavrin::HostCapacity& capacity) {
  tavrin::HardwareProfile profile;
  profile.os = capacity.os;
  profile.cpu_cores = capacity.cpu_cores;
  profile.ram_gb = whole_gb_up(capacity.total_ram_gb);
  // GPUs keep their measured order, each with its VRAM rounded the same way.
  for (const auto& device : capacity.gpus) profile.gpus.push_back({device.name, whole_gb_up(device.vram_gb)});
  return profile;
}

nlohmann::ordered_json write_hardware_profile(const tavrin::HardwareProfile& profile) {
  return tavrin::record_json<nlohmann::ordered_json>(profile);
}

tavrin::AssessmentResult build_assessment(const tavrin::HostCapacity& capacity, bool ollama_installed) {
  const ModelCatalog catalog = load_model_catalog();
  tavrin::AssessmentResult out;
  out.recommendation = recommend_models(capacity, catalog);
  out.served_models = recommended_model_ids(out.recommendation.warm_set);
  out.starter_model = std::string(kFallbackWarmModel);
  // The fallback stays only when nothing is served. Otherwise the first served id is used, unless
  // a later one contains the substring searched for below.
  if (!out.served_models.empty()) out.starter_model = out.served_models.front();
  for (const auto& id : out.served_models) {
    if (id.find("gemma") != std::string::npos) {
      out.starter_model = id;
      break;
    }
  }
  out.model_class = std::string(tavrin::hardware_tier_word(out.recommendation.tier));
  out.profile = hardware_profile_from_capacity(capacity);
  out.ollama_installed = ollama_installed;
  out.host_capacity = capacity;
  return out;
}

}  // namespace dormiq
