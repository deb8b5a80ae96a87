// The composition-state file, written with fuzzed records: the text must be JSON that gives back every field, the
// time as the same double in plain decimal form; the real writer's file must read back the same way.

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "locations/locations.h"
#include "record_text.h"
#include "stack/sidecar_start.h"

namespace {

using Json = nlohmann::json;
using tavrin::fuzz::excerpt;

// Fuzzed strings handed unchanged to both writers; retryable starts false.
struct Record {
  std::string state, reason, id, version;
  bool retryable = false;
};

// The object check comes first because FUZZ_CHECK aborts on failure, so value() is only ever
// called on an object. A missing key reads as its default, so an empty record string matches an
// absent key.
void check_fields(const Json& doc, const Record& r, const std::string& text) {
  FUZZ_CHECK(doc.is_object(), "no JSON object: " + excerpt(text));
  FUZZ_CHECK(doc.value("schema_version", 0) == 1, excerpt(text));
  FUZZ_CHECK(doc.value("state", "") == r.state, excerpt(text));
  FUZZ_CHECK(doc.value("typed_reason", "") == r.reason, excerpt(text));
  FUZZ_CHECK(doc.value("composition_id", "") == r.id, excerpt(text));
  FUZZ_CHECK(doc.value("component", "") == "shell", excerpt(text));
  // contains() guards operator[], which must not be used with an absent key on a const document.
  FUZZ_CHECK(doc.contains("retryable") && doc["retryable"] == r.retryable, excerpt(text));
  FUZZ_CHECK(doc.contains("build_identity") && doc["build_identity"].value("app_version", "") == r.version &&
                 doc["build_identity"].value("engine", "") == "qz-engine",
             excerpt(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::ByteReader in(data, size);
  Record r;
  // Fields are taken in this order; once the input runs out, the rest are false, 0.0 or empty.
  r.retryable = in.flag();
  const double at = in.take<double>();
  r.state = tavrin::fuzz::plain_ascii(in.text());
  r.reason = tavrin::fuzz::plain_ascii(in.text());
  r.id = tavrin::fuzz::plain_ascii(in.text());
  r.version = tavrin::fuzz::plain_ascii(in.text());
  // NaN and infinity have no JSON number form, so the equality check on occurred_at could not
  // hold.
  if (!std::isfinite(at)) return 0;  // the writer is given the wall clock

  const std::string text = tavrin::composition_state_text(r.state, r.reason, r.retryable, r.id, r.version, at);
  const Json doc = Json::parse(text, nullptr, false);
  check_fields(doc, r, text);
  FUZZ_CHECK(doc["occurred_at"].is_number() && doc["occurred_at"].get<double>() == at, excerpt(text));
  // Only digits, minus and a dot may appear, so no exponent is allowed, yet strtod must give back
  // the exact double.
  const std::string decimal = tavrin::plain_shortest_decimal(at);
  FUZZ_CHECK(decimal.find_first_not_of("-0123456789.") == std::string::npos, decimal);
  FUZZ_CHECK(std::strtod(decimal.c_str(), nullptr) == at, decimal);

  // HOME must point at the scratch folder before writing, so the file lands there.
  tavrin::fuzz::use_scratch_home();
  tavrin::write_composition_state(r.state, r.reason, r.retryable, r.id, r.version);
  std::ifstream file(tavrin::app_data_dir() / "run" / "composition_state.json", std::ios::binary);
  // A missing file gives empty text, which parses to a non-object and fails the check.
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  check_fields(Json::parse(written, nullptr, false), r, written);
  return 0;
}
