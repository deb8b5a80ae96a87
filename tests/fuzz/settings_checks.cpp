/*
 * Checks that a settings record comes back unchanged through every way it is written. The value
 * form is read by the value reader, the reply text by the argument reader, and the store writer's
 * text by the value reader as at start-up. A positional array, built from the value's members in
 * kFieldOrder, goes back through the argument reader. Fuzz harnesses call
 * check_settings_round_trips once a record has read. expect_same turns a failed or differing read
 * into a fuzz failure that names the form and shows an excerpt of the written text.
 */
#include "settings_checks.h"

#include <array>
#include <string_view>

#include "common/json_write.h"
#include "fuzz_support.h"

namespace tavrin::fuzz {

namespace {

// The record's fields in declaration order, which is the order of its positional form.
constexpr std::array<std::string_view, 17> kFieldOrder = {"scheduler_url",
                                                          "enroll_token",
                                                          "node_id",
                                                          "node_name",
                                                          "keys",
                                                          "assessment",
                                                          "models_ready",
                                                          "warm_models",
                                                          "host_capacity",
                                                          "model_recommendation",
                                                          "policy",
                                                          "autostart",
                                                          "joined",
                                                          "consent",
                                                          "engine_enabled",
                                                          "min_allowed_build",
                                                          "revoked_update_signers"};

// The form name and the written text only go into the failure message, so a report shows which
// writer and which reader disagree.
void expect_same(const Result<AppSettings>& again, const AppSettings& settings, std::string_view form,
                 const std::string& text) {
  // The reader's own error is added only when the read failed; on success that part of the message
  // stays empty.
  FUZZ_CHECK(again.has_value(), std::string(form) + " form does not read back: " +
                                    (again ? std::string() : again.error()) + " in " + excerpt(text));
  FUZZ_CHECK(*again == settings, std::string(form) + " form reads back as another record: " + excerpt(text));
}

}  // namespace

void check_settings_round_trips(const AppSettings& settings) {
  // The value form feeds the stored and positional forms below as well, so a fault in
  // app_settings_to_value shows in all of them.
  const nlohmann::json value = app_settings_to_value(settings);
  expect_same(app_settings_from_value(value), settings, "value", value.dump());

  // The reply text must first parse as JSON at all; only then is it read the way a value sent back
  // by the page is read.
  const std::string text = reply_app_settings(settings);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded(), "text form is no JSON: " + excerpt(text));
  expect_same(app_settings_from_argument(parsed), settings, "text", text);
  // The store writer's text is read back by the store reader at the next start.
  const std::string stored = write_json(value);
  // Parsed without exceptions, so writer output that is not JSON reaches the reader as a failed
  // read-back instead of throwing out of the fuzzer.
  expect_same(app_settings_from_value(nlohmann::json::parse(stored, nullptr, false)), settings, "stored", stored);

  // A member missing from the value becomes null in its slot, so the array keeps all 17 positions;
  // for example, a value without "policy" puts null at index 10.
  nlohmann::json positional = nlohmann::json::array();
  for (std::string_view key : kFieldOrder) {
    auto it = value.find(key);
    positional.push_back(it == value.end() ? nlohmann::json(nullptr) : *it);
  }
  expect_same(app_settings_from_argument(positional), settings, "positional", positional.dump());
}

}  // namespace tavrin::fuzz
