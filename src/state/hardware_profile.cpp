/*
 * Reads and writes the hardware profile and its list of adapters. The reader for each record is a
 * static field table, and the profile's table hands every element of gpus to the adapter reader.
 * The templated writers pass their Json type down to the adapter writer, so nested output follows
 * the same member order as the outer value.
 */
#include "state/hardware_profile.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

Result<GpuInfo> gpu_info_from_value(const nlohmann::json& value) {
  static const std::vector<Field<GpuInfo>> kFields = {
      required_field("name", &GpuInfo::name, read_string),
      required_field("vram_gb", &GpuInfo::vram_gb, read_u32),
  };
  return read_record(value, "GpuInfo", kFields);
}

Result<HardwareProfile> hardware_profile_from_value(const nlohmann::json& value) {
  static const std::vector<Field<HardwareProfile>> kFields = {
      required_field("os", &HardwareProfile::os, read_string),
      required_field("cpu_cores", &HardwareProfile::cpu_cores, read_u32),
      required_field("ram_gb", &HardwareProfile::ram_gb, read_u32),
      required_field("gpus", &HardwareProfile::gpus, list_of(gpu_info_from_value)),
      optional_field("bench_score", &HardwareProfile::bench_score, read_f64),
  };
  return read_record(value, "HardwareProfile", kFields);
}

template <class Json>
Json record_json(const GpuInfo& gpu) {
  Json out = Json::object();
  out["name"] = gpu.name;
  // Written as an integer, matching the whole-number field.
  out["vram_gb"] = gpu.vram_gb;
  return out;
}

template <class Json>
Json record_json(const HardwareProfile& profile) {
  Json gpus = Json::array();
  // Adapters are written in list order with the same Json type, so ordered text nests ordered
  // objects.
  for (const auto& gpu : profile.gpus) gpus.push_back(record_json<Json>(gpu));
  Json out = Json::object();
  out["os"] = profile.os;
  out["cpu_cores"] = profile.cpu_cores;
  out["ram_gb"] = profile.ram_gb;
  out["gpus"] = std::move(gpus);
  // An absent score is written as null, so the member is always present in the output.
  out["bench_score"] = profile.bench_score ? json_float<Json>(*profile.bench_score) : Json(nullptr);
  return out;
}

// Explicit instantiations for both JSON kinds, so code that sees only the header's declarations
// can link.
template nlohmann::json record_json<nlohmann::json>(const GpuInfo&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const GpuInfo&);
template nlohmann::json record_json<nlohmann::json>(const HardwareProfile&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const HardwareProfile&);

nlohmann::json gpu_info_to_value(const GpuInfo& gpu) { return record_json<nlohmann::json>(gpu); }

void gpu_info_to_text(const GpuInfo& gpu, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(gpu));
}

nlohmann::json hardware_profile_to_value(const HardwareProfile& profile) {
  return record_json<nlohmann::json>(profile);
}

void hardware_profile_to_text(const HardwareProfile& profile, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(profile));
}

}  // namespace tavrin
