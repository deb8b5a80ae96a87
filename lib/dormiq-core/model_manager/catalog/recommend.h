#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dormiq-core/model_manager/catalog/catalog.h"
#include "state/host_capacity.h"
#include "state/recommendation.h"

namespace dormiq {

// The fallback warm model when nothing else fits.
inline constexpr std::string_view kFallbackWarmModel = "llama3.2:3b";

// A PC without a dedicated GPU: no GPU class or only integrated graphics, on anything but a Mac. Such a machine is
// slow at local models whatever its disk, so it gets the small model set and no optional models. The one place
// this rule is written; every caller asks here.
[[nodiscard]] bool pc_without_dedicated_gpu(const tavrin::HostCapacity& capacity);

// "constrained", "moderate" or "generous".
[[nodiscard]] std::string_view disk_class(const tavrin::HostCapacity& capacity);
[[nodiscard]] tavrin::HardwareTier hardware_tier(const tavrin::HostCapacity& capacity);

// The warm set (required models first), the optional set and the warm download total for this machine. Pure.
[[nodiscard]] tavrin::Recommendation recommend_models(const tavrin::HostCapacity& capacity,
                                                      const ModelCatalog& catalog);

[[nodiscard]] std::vector<std::string> recommended_model_ids(const std::vector<tavrin::RecommendedModel>& models);

}  // namespace dormiq
