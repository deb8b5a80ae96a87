#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin {

// The class of the machine's graphics hardware. Only the words reach JSON, compared case-sensitively.
enum class GpuClass { none, apple_metal, nvidia_cuda, amd, cpu_only };

[[nodiscard]] std::string_view gpu_class_word(GpuClass gpu_class);
[[nodiscard]] Result<GpuClass> gpu_class_from_value(const nlohmann::json& value);
void gpu_class_to_text(GpuClass gpu_class, std::string& out);

// One graphics adapter as the probe saw it; memory in units of 2^30 bytes, any number accepted.
struct GpuDevice {
  std::string name;
  double vram_gb = 0;

  bool operator==(const GpuDevice&) const = default;
};

[[nodiscard]] Result<GpuDevice> gpu_device_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json gpu_device_to_value(const GpuDevice& device);
void gpu_device_to_text(const GpuDevice& device, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const GpuDevice& device);

}  // namespace tavrin
