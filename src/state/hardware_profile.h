#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrin {

// One graphics adapter of a hardware profile. Unlike GpuDevice, its memory is a whole number of GiB.
struct GpuInfo {
  std::string name;
  std::uint32_t vram_gb = 0;

  bool operator==(const GpuInfo&) const = default;
};

[[nodiscard]] Result<GpuInfo> gpu_info_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json gpu_info_to_value(const GpuInfo& gpu);
void gpu_info_to_text(const GpuInfo& gpu, std::string& out);

struct HardwareProfile {
  std::string os;
  std::uint32_t cpu_cores = 0;
  std::uint32_t ram_gb = 0;
  std::vector<GpuInfo> gpus;
  // Nothing measures a score yet; a non-finite score is written as null, like an absent one.
  std::optional<double> bench_score;

  bool operator==(const HardwareProfile&) const = default;
};

[[nodiscard]] Result<HardwareProfile> hardware_profile_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json hardware_profile_to_value(const HardwareProfile& profile);
void hardware_profile_to_text(const HardwareProfile& profile, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const GpuInfo& gpu);
template <class Json>
Json record_json(const HardwareProfile& profile);

}  // namespace tavrin
