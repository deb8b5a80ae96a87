/*
 * Sorts a host into a hardware tier and a disk class and builds its model recommendation from the
 * catalog. budgets_for turns the measured capacity into memory, GPU-memory and disk ceilings, and
 * fits checks one catalog entry against them. recommend_models takes the disk class's warm list,
 * or the tier's when that is empty, keeps what fits, falls back to one small model, and puts the
 * required models in front. Optional models come from the tier's optional list plus the warm lists
 * of every higher tier, deduplicated and greedily packed into the disk left after the warm set.
 */
#include "dormiq-core/model_manager/catalog/recommend.h"

#include <algorithm>
#include <cmath>

namespace dormiq {

using tavrin::GpuClass;
using tavrin::HardwareTier;
using tavrin::HostCapacity;
using tavrin::RecommendedModel;

namespace {

// Ceilings in GB that an entry's minimums are compared with.
struct Budgets {
  double memory;
  double gpu_memory;
  double disk;
};

// fmax, not std::max: a NaN measurement must fall to the floor, not poison the budget.
Budgets budgets_for(const HostCapacity& c) {
  // Worked example: 16 GB RAM gives 0.85*16-2 = 11.6 GB of memory budget, while 2 GB RAM gives
  // -0.3 and so the floor of 2.0. One GB of disk is held back.
  return {std::fmax(0.85 * c.total_ram_gb - 2.0, 2.0), std::fmax(0.9 * c.total_vram_gb, 0.0),
          std::fmax(c.free_disk_gb - 1.0, 0.0)};
}

bool fits(const ModelCatalog& catalog, const std::string& id, const HostCapacity& c, const Budgets& b) {
  const ModelEntry* entry = find_model_entry(catalog, id);
  if (!entry) return false;
  // Written as a negated <= so a NaN minimum rejects the entry instead of passing.
  if (!(entry->min_ram_gb <= b.memory)) return false;
  if (entry->gpu_required) {
    double gpu_budget = 0;
    switch (c.gpu_class) {
      case GpuClass::none:
      case GpuClass::cpu_only:
        return false;
      case GpuClass::apple_metal:  // unified memory
        gpu_budget = b.memory;
        break;
      case GpuClass::nvidia_cuda:
      case GpuClass::amd:
        gpu_budget = b.gpu_memory;
        break;
    }
    // A zero GPU budget, such as a CUDA card that reports no VRAM, rejects every GPU model even
    // when its minimum is 0.
    if (!(gpu_budget > 0) || !(entry->min_vram_gb <= gpu_budget)) return false;
  }
  // The download is measured against the whole disk budget alone; the caller handles sums.
  return entry->download_size_gb <= b.disk;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool pc_without_dedicated_gpu(const HostCapacity& capacity) {
  const bool no_gpu = capacity.gpu_class == GpuClass::none || capacity.gpu_class == GpuClass::cpu_only;
  return no_gpu && capacity.os != "macos";
}

std::string_view disk_class(const HostCapacity& capacity) {
  if (pc_without_dedicated_gpu(capacity)) return "constrained";
  if (capacity.free_disk_gb < 20.0) return "constrained";
  if (capacity.free_disk_gb < 100.0) return "moderate";
  return "generous";
}

// Only CUDA and Metal reach T2 or above, and T4 needs two or more CUDA GPUs with 40 GB in total. A
// CUDA card under 12 GB falls through to the RAM rule, where 8 to 16 GB inclusive gives T1 and
// anything else T0.
HardwareTier hardware_tier(const HostCapacity& c) {
  if (c.gpu_class == GpuClass::nvidia_cuda) {
    if (c.gpu_count >= 2 && c.total_vram_gb >= 40.0) return HardwareTier::T4;
    if (c.total_vram_gb >= 22.0) return HardwareTier::T3;
    if (c.total_vram_gb >= 12.0) return HardwareTier::T2;
  }
  if (c.gpu_class == GpuClass::apple_metal) {
    if (c.total_ram_gb >= 36.0) return HardwareTier::T3;
    if (c.total_ram_gb >= 16.0) return HardwareTier::T2;
  }
  if (c.total_ram_gb >= 8.0 && c.total_ram_gb <= 16.0) return HardwareTier::T1;
  return HardwareTier::T0;
}

tavrin::Recommendation recommend_models(const HostCapacity& capacity, const ModelCatalog& catalog) {
  const Budgets budgets = budgets_for(capacity);
  const HardwareTier tier = hardware_tier(capacity);
  const std::string_view tier_word = tavrin::hardware_tier_word(tier);

  // The disk class list wins; the tier list is used only when that list is absent or empty.
  std::vector<std::string> candidates = disk_warm_set(catalog, disk_class(capacity));
  if (candidates.empty()) candidates = tier_warm_set(catalog, tier_word);
  // Each warm model is measured against the disk by itself: together they may exceed it.
  std::vector<std::string> warm;
  for (const auto& id : candidates)
    if (fits(catalog, id, capacity, budgets)) warm.push_back(id);
  if (warm.empty()) warm = {std::string(kFallbackWarmModel)};

  // Required models come first and are never measured: without them no search mode starts.
  std::vector<std::string> warm_ids = required_catalog_models(catalog);
  // A copy of the required ids, so the duplicate check below compares only against them and not
  // against warm ids already appended.
  const std::vector<std::string> required = warm_ids;
  for (auto& id : warm)
    if (!contains(required, id)) warm_ids.push_back(std::move(id));

  tavrin::Recommendation out;
  out.tier = tier;
  out.warm_set = recommended_models_for_ids(catalog, warm_ids);
  // The total includes the required models, which were never measured against the disk.
  for (const auto& model : out.warm_set) out.total_download_gb += model.download_size_gb;

  std::vector<std::string> optional = tier_optional_set(catalog, tier_word);
  // Walks from T4 down to the tier just above this one: a T1 host gains the warm lists of T4, T3
  // and T2.
  for (int above = static_cast<int>(HardwareTier::T4); above > static_cast<int>(tier); --above) {
    auto more = tier_warm_set(catalog, tavrin::hardware_tier_word(static_cast<HardwareTier>(above)));
    optional.insert(optional.end(), more.begin(), more.end());
  }
  // Sorting lets unique drop repeats, so optional models are offered in byte order of their ids,
  // not catalog order.
  std::stable_sort(optional.begin(), optional.end());
  optional.erase(std::unique(optional.begin(), optional.end()), optional.end());
  std::erase_if(optional, [&](const std::string& id) { return contains(warm_ids, id); });
  if (pc_without_dedicated_gpu(capacity)) optional.clear();

  // A model that does not fit is passed over; a later, smaller one may still fit what is left.
  double running = out.total_download_gb;
  for (const auto& id : optional) {
    if (!fits(catalog, id, capacity, budgets)) continue;
    auto model = recommended_model_for_id(catalog, id);
    // running starts at the warm total, so an optional model must fit the disk that remains after
    // the warm set and every optional model already taken.
    if (running + model->download_size_gb <= budgets.disk) {
      running += model->download_size_gb;
      out.optional_set.push_back(std::move(*model));
    }
  }
  return out;
}

std::vector<std::string> recommended_model_ids(const std::vector<RecommendedModel>& models) {
  std::vector<std::string> ids;
  ids.reserve(models.size());
  for (const auto& model : models) ids.push_back(model.id);
  return ids;
}

}  // namespace dormiq
