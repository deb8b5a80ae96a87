/*
 * Maps the graphics class enum to and from its JSON words through one index-aligned word table.
 * The file also reads and writes a single graphics adapter record. The word table is shared by the
 * reader, gpu_class_word and the text writer, so the same index stands for the same word
 * everywhere.
 */
#include "state/gpu.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

namespace {

// Declaration order; the unknown-variant text lists them in this order.
const std::vector<std::string_view>& gpu_class_words() {
  // The position in this table is the enumerator's value, so reordering either the table or the
  // enum changes which word each class maps to.
  static const std::vector<std::string_view> kWords = {"none", "apple_metal", "nvidia_cuda", "amd", "cpu_only"};
  return kWords;
}

}  // namespace

std::string_view gpu_class_word(GpuClass gpu_class) { return gpu_class_words()[static_cast<std::size_t>(gpu_class)]; }

Result<GpuClass> gpu_class_from_value(const nlohmann::json& value) {
  // read_word gives the position of the matching word, which is then cast back to the enumerator
  // with that value.
  return static_cast<GpuClass>(TRY(read_word(value, gpu_class_words())));
}

// Written as a quoted JSON string, the same word the reader accepts.
void gpu_class_to_text(GpuClass gpu_class, std::string& out) { append_json_string(out, gpu_class_word(gpu_class)); }

Result<GpuDevice> gpu_device_from_value(const nlohmann::json& value) {
  static const std::vector<Field<GpuDevice>> kFields = {
      required_field("name", &GpuDevice::name, read_string),
      required_field("vram_gb", &GpuDevice::vram_gb, read_f64),
  };
  return read_record(value, "GpuDevice", kFields);
}

template <class Json>
Json record_json(const GpuDevice& device) {
  Json out = Json::object();
  out["name"] = device.name;
  out["vram_gb"] = json_float<Json>(device.vram_gb);
  return out;
}

template nlohmann::json record_json<nlohmann::json>(const GpuDevice&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const GpuDevice&);

nlohmann::json gpu_device_to_value(const GpuDevice& device) { return record_json<nlohmann::json>(device); }

void gpu_device_to_text(const GpuDevice& device, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(device));
}

}  // namespace tavrin
