#pragma once

#include <nlohmann/json.hpp>

#include "state/assessment.h"
#include "state/hardware_profile.h"
#include "state/host_capacity.h"

namespace dormiq {

// The coarser profile the network registration carries: whole GiB, rounded up, held to the u32 range (NaN gives 0).
[[nodiscard]] tavrin::HardwareProfile hardware_profile_from_capacity(const tavrin::HostCapacity& capacity);

// The profile as a JSON object value, members in field order ("bench_score" null when absent).
[[nodiscard]] nlohmann::ordered_json write_hardware_profile(const tavrin::HardwareProfile& profile);

// The join flow's assessment: the recommendation for this capacity over the built-in catalog, with the models it
// serves and the one it starts with.
[[nodiscard]] tavrin::AssessmentResult build_assessment(const tavrin::HostCapacity& capacity, bool ollama_installed);

}  // namespace dormiq
