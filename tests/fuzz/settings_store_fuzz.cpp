// The settings store file as start-up meets it: the store reader on the file's bytes, the settings record under
// "settings" read as start-up reads it, and a save of what was loaded, which must load again unchanged.

#include <fstream>

#include "fuzz_support.h"
#include "settings/settings_commands.h"
#include "settings/store.h"
#include "settings_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = tavrin::fuzz::scratch_dir() / tavrin::kSettingsStoreName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), path.string());
  }
  auto store = tavrin::KeyValueStore::load(path);
  if (!store) return 0;

  const auto value = (*store)->get(tavrin::kSettingsKey);
  if (value) {
    if (auto settings = tavrin::app_settings_from_value(*value)) tavrin::fuzz::check_settings_round_trips(*settings);
  }

  auto saved = (*store)->save();
  FUZZ_CHECK(saved.has_value(), saved ? std::string() : saved.error());
  auto again = tavrin::KeyValueStore::load(path);
  FUZZ_CHECK(again.has_value(), again ? std::string() : again.error());
  FUZZ_CHECK((*again)->get(tavrin::kSettingsKey) == value, "the saved store reads back another settings member");
  return 0;
}
