// The sleep/wake file, written with fuzzed records and read back: the state word, the sleep length and the time
// in whole seconds (0 for a time before 1970).

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "locations/locations.h"
#include "power/power_supervisor.h"
#include "record_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::ByteReader in(data, size);
  // The two numbers are taken first and the state word takes the rest; plain_ascii keeps the word
  // to what the writer splices unescaped.
  const auto slept = in.take<uint64_t>();
  const auto unix_ms = in.take<int64_t>();
  const std::string state = tavrin::fuzz::plain_ascii(in.text());

  // Moves the app data directory to scratch space before the write, so app_data_dir() below names
  // the file just written.
  tavrin::fuzz::use_scratch_home();
  tavrin::write_sleep_wake_state(state, slept, unix_ms);
  std::ifstream file(tavrin::app_data_dir() / "sleep_wake.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  const auto excerpt = tavrin::fuzz::excerpt(text);
  FUZZ_CHECK(doc.is_object(), excerpt);
  FUZZ_CHECK(doc.value("state", "") == state, excerpt);
  // Must be an unsigned integer, so a sleep length anywhere in the full uint64 range is checked
  // exactly.
  FUZZ_CHECK(doc.contains("slept_seconds") && doc["slept_seconds"].is_number_unsigned() &&
                 doc["slept_seconds"].get<uint64_t>() == slept,
             excerpt);
  // Whole seconds, truncated: unix_ms 2500 gives 2 and 1999 gives 1; any negative time, such as
  // -1, gives 0.
  const int64_t seconds = unix_ms < 0 ? 0 : unix_ms / 1000;
  FUZZ_CHECK(doc.contains("updated_at") && doc["updated_at"].is_number_integer() &&
                 doc["updated_at"].get<int64_t>() == seconds,
             excerpt);
  return 0;
}
