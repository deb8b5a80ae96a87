/*
 * Reads and writes the host capacity record. The reader is a field table, and the enum and the
 * adapter list are delegated to the graphics readers. The templated writer turns gpu_class into
 * its word and nests adapter records with the same Json type. Both directions list the fields in
 * the same order.
 */
#include "state/host_capacity.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

Result<HostCapacity> host_capacity_from_value(const nlohmann::json& value) {
  // All eight fields are required. Counts are read as whole numbers and sizes as floating values.
  static const std::vector<Field<HostCapacity>> kFields = {
      required_field("os", &HostCapacity::os, read_string),
      required_field("cpu_cores", &HostCapacity::cpu_cores, read_u32),
      required_field("total_ram_gb", &HostCapacity::total_ram_gb, read_f64),
      required_field("free_disk_gb", &HostCapacity::free_disk_gb, read_f64),
      required_field("gpu_class", &HostCapacity::gpu_class, gpu_class_from_value),
      required_field("gpu_count", &HostCapacity::gpu_count, read_u32),
      required_field("total_vram_gb", &HostCapacity::total_vram_gb, read_f64),
      required_field("gpus", &HostCapacity::gpus, list_of(gpu_device_from_value)),
  };
  return read_record(value, "HostCapacity", kFields);
}

template <class Json>
Json record_json(const HostCapacity& capacity) {
  Json gpus = Json::array();
  // Each adapter is written with the same Json type, so member order stays consistent inside gpus.
  for (const auto& device : capacity.gpus) gpus.push_back(record_json<Json>(device));
  Json out = Json::object();
  out["os"] = capacity.os;
  out["cpu_cores"] = capacity.cpu_cores;
  out["total_ram_gb"] = json_float<Json>(capacity.total_ram_gb);
  out["free_disk_gb"] = json_float<Json>(capacity.free_disk_gb);
  // The enum is stored as its word, which gpu_class_from_value reads back.
  out["gpu_class"] = std::string(gpu_class_word(capacity.gpu_class));
  out["gpu_count"] = capacity.gpu_count;
  out["total_vram_gb"] = json_float<Json>(capacity.total_vram_gb);
  out["gpus"] = std::move(gpus);
  return out;
}

// Explicit instantiations, so the header's template declarations link for both JSON kinds.
template nlohmann::json record_json<nlohmann::json>(const HostCapacity&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const HostCapacity&);

nlohmann::json host_capacity_to_value(const HostCapacity& capacity) { return record_json<nlohmann::json>(capacity); }

void host_capacity_to_text(const HostCapacity& capacity, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(capacity));
}

}  // namespace tavrin
