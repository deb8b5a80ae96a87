// The settings record reader on any JSON value: keyed (object) and positional (array) forms, nested records
// included. A record that reads must survive every form it is written in.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "settings_checks.h"
#include "state/app_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(tavrin::fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const auto settings = tavrin::app_settings_from_argument(value);
  if (!settings) {
    FUZZ_CHECK(!settings.error().empty(), "a refused record has no error text");
    return 0;
  }
  tavrin::fuzz::check_settings_round_trips(*settings);
  return 0;
}
