// "config.json" in the data directory: any bytes in the file; a key that is found comes back trimmed, never blank,
// and as valid UTF-8.

#include <fstream>

#include "common/text.h"
#include "fuzz_support.h"
#include "locations/locations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = [] {
    tavrin::fuzz::use_scratch_home();
    std::filesystem::create_directories(tavrin::app_data_dir());
    return tavrin::app_data_dir() / "config.json";
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), file.string());
  }
  const auto value = tavrin::config_value("quarn_url");
  if (!value) return 0;
  FUZZ_CHECK(!value->empty(), "blank value");
  FUZZ_CHECK(tavrin::is_valid_utf8(*value), tavrin::fuzz::excerpt(*value));
  FUZZ_CHECK(tavrin::trim_unicode_whitespace(*value) == *value, tavrin::fuzz::excerpt(*value));
  return 0;
}
