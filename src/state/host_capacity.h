#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "state/gpu.h"

namespace tavrin {

// What this machine can offer for local models, as the hardware probe measured it. Sizes are in units of 2^30
// bytes. Fields are not checked against each other (gpu_count need not match gpus).
struct HostCapacity {
  std::string os;
  std::uint32_t cpu_cores = 0;
  double total_ram_gb = 0;
  double free_disk_gb = 0;
  GpuClass gpu_class = GpuClass::none;
  std::uint32_t gpu_count = 0;
  double total_vram_gb = 0;
  std::vector<GpuDevice> gpus;

  bool operator==(const HostCapacity&) const = default;
};

[[nodiscard]] Result<HostCapacity> host_capacity_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json host_capacity_to_value(const HostCapacity& capacity);
void host_capacity_to_text(const HostCapacity& capacity, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const HostCapacity& capacity);

}  // namespace tavrin
