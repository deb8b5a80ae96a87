/*
 * Exercises the AppSettings record in both directions. Reading takes a JSON object keyed by field
 * name or an array in field order, through two readers that must give the same result or the same
 * error text. The text form from reply_app_settings keeps the declared field order and exact
 * bytes, while app_settings_to_value yields members sorted by key. kMinimal and minimal() describe
 * the same record, one as input JSON and one as the expected value. The helpers with, without and
 * json_of build variant inputs from them.
 */
#include "state/app_settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json_write.h"
#include "support/matchers.h"
#include "unit/state/record_cases.h"

namespace tavrin {
namespace {

using testing::check_read_cases;
using testing::fails;
using testing::json_of;
using testing::keys_of;
using testing::ReadCase;
using testing::with;
using testing::without;

// A record with every field set, in the text form's exact bytes (field order, canonical numbers and escapes).
const std::string kFullText =
    R"({"scheduler_url":"https://scheduler.example/","enroll_token":"tok-1","node_id":"node-1",)"
    R"("node_name":"Desk \"A\"\n/caf)"
    "\xC3\xA9"
    R"(\u0001","keys":{"box_private":[1,2],"box_public":[3],"sign_private":[4],"sign_public":[255]},)"
    R"("assessment":{"profile":{"os":"linux","cpu_cores":8,"ram_gb":32,"gpus":[{"name":"RTX","vram_gb":24}],)"
    R"("bench_score":null},"served_models":["m1"],"starter_model":"m1","ollama_installed":false,)"
    R"("model_class":"T1","host_capacity":{"os":"linux","cpu_cores":8,"total_ram_gb":31.25,"free_disk_gb":1e+16,)"
    R"("gpu_class":"nvidia_cuda","gpu_count":1,"total_vram_gb":24.0,"gpus":[{"name":"RTX","vram_gb":24.0}]},)"
    R"("recommendation":{"tier":"T1","warm_set":[],"optional_set":[],"total_download_gb":0.0}},)"
    R"("models_ready":true,"warm_models":["m1","m2"],)"
    R"("host_capacity":{"os":"linux","cpu_cores":8,"total_ram_gb":0.1,"free_disk_gb":1.5e-7,"gpu_class":"amd",)"
    R"("gpu_count":0,"total_vram_gb":-0.0,"gpus":[]},)"
    R"("model_recommendation":{"tier":"T4","warm_set":[{"id":"m1","download_size_gb":9.999e-6,"role_hint":"chat"}],)"
    R"("optional_set":[],"total_download_gb":0.00001},)"
    R"("policy":{"idle_threshold_minutes":10,"battery_min_percent":40,"ac_only":true,"schedule_start_hour":22,)"
    R"("schedule_end_hour":null,"max_concurrent_jobs":1,"user_paused":false,"instant_off":true},)"
    R"("autostart":true,"joined":true,"consent":{"granted_at":"2026-06-01T10:00:00.000Z","version":"2026.06.1"},)"
    R"("engine_enabled":false,"min_allowed_build":18446744073709551615,"revoked_update_signers":["k1"]})";

// The policy object with only its required members; the two schedule hours are left out.
const nlohmann::json kPolicy = json_of(R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":false,
  "max_concurrent_jobs":1,"user_paused":false,"instant_off":false})");

// Exactly the four required members.
const nlohmann::json kMinimal = [] {
  nlohmann::json settings = nlohmann::json::object();
  settings["scheduler_url"] = "https://s";
  settings["policy"] = kPolicy;
  settings["autostart"] = false;
  settings["joined"] = true;
  return settings;
}();

AppSettings minimal() {
  // autostart is left at its default, which must be false to match kMinimal.
  AppSettings settings;
  settings.scheduler_url = "https://s";
  settings.policy = PolicyConfig{};  // kPolicy holds the start values
  settings.joined = true;
  return settings;
}

// Takes a plain function pointer, so only capture-free lambdas can be passed in.
AppSettings minimal_with(void (*change)(AppSettings&)) {
  AppSettings settings = minimal();
  change(settings);
  return settings;
}

// Both readers must agree on every case.
void check_both_readers(const std::vector<ReadCase<AppSettings>>& cases) {
  {
    SCOPED_TRACE("app_settings_from_value");
    check_read_cases(
        cases, [](const nlohmann::json& value) { return app_settings_from_value(value); }, app_settings_to_text);
  }
  {
    SCOPED_TRACE("app_settings_from_argument");
    check_read_cases(cases, app_settings_from_argument, app_settings_to_text);
  }
}

// Missing required fields are reported in a fixed order, scheduler_url, policy, autostart, joined,
// and only the first one is named. Optional fields accept null as absent, unknown members of any
// type are ignored, and an empty consent object gets the current consent version.
TEST(AppSettingsRead, RequiredFieldsAndDefaults) {
  check_both_readers({
      {"empty object", json_of("{}"), fails("missing field `scheduler_url`")},
      {"url only", json_of(R"({"scheduler_url":"u"})"), fails("missing field `policy`")},
      {"url and policy", without(kMinimal, {"autostart", "joined"}), fails("missing field `autostart`")},
      {"everything but joined", without(json_of(kFullText), {"joined"}), fails("missing field `joined`")},
      {"key compared case-sensitively", with(without(kMinimal, {"joined"}), "Joined", true),
       fails("missing field `joined`")},
      {"required members only: the declared defaults", kMinimal, minimal()},
      {"consent object without version: current version", with(kMinimal, "consent", json_of("{}")),
       minimal_with([](AppSettings& s) { s.consent.version = "2026.06.1"; })},
      {"null reads as absent for optional fields",
       with(
           with(with(with(with(with(with(kMinimal, "enroll_token", nullptr), "node_id", nullptr), "node_name", nullptr),
                          "keys", nullptr),
                     "assessment", nullptr),
                "host_capacity", nullptr),
           "model_recommendation", nullptr),
       minimal()},
      {"unknown members of any kind are skipped",
       with(with(with(with(kMinimal, "extra", json_of(R"({"x":[1,{}]})")), "n", nullptr), "zz", -1.5), "Policy", 1),
       minimal()},
      {"largest u64 build", with(kMinimal, "min_allowed_build", std::numeric_limits<std::uint64_t>::max()),
       minimal_with([](AppSettings& s) { s.min_allowed_build = std::numeric_limits<std::uint64_t>::max(); })},
  });
}

// Fields that have a default still reject null, unlike the optional ones above. min_allowed_build
// accepts only a non-negative integer: a value written with a fraction or an exponent, or beyond
// 64 bits, is reported as a float. When several members are wrong, the error names the one that
// comes first in key order, and a type error is reported ahead of a missing field.
TEST(AppSettingsRead, WrongValues) {
  check_both_readers({
      {"models_ready null", with(kMinimal, "models_ready", nullptr), fails("invalid type: null, expected a boolean")},
      {"warm_models null", with(kMinimal, "warm_models", nullptr), fails("invalid type: null, expected a sequence")},
      {"engine_enabled null", with(kMinimal, "engine_enabled", nullptr),
       fails("invalid type: null, expected a boolean")},
      {"consent null", with(kMinimal, "consent", nullptr), fails("invalid type: null, expected struct DonorConsent")},
      {"min_allowed_build null", with(kMinimal, "min_allowed_build", nullptr),
       fails("invalid type: null, expected u64")},
      {"revoked_update_signers null", with(kMinimal, "revoked_update_signers", nullptr),
       fails("invalid type: null, expected a sequence")},
      {"policy null", with(kMinimal, "policy", nullptr), fails("invalid type: null, expected struct PolicyConfig")},
      {"scheduler_url null", with(kMinimal, "scheduler_url", nullptr), fails("invalid type: null, expected a string")},
      {"build negative", with(kMinimal, "min_allowed_build", -1), fails("invalid value: integer `-1`, expected u64")},
      {"build with fraction", with(kMinimal, "min_allowed_build", 1.0),
       fails("invalid type: floating point `1.0`, expected u64")},
      {"build with exponent", with(kMinimal, "min_allowed_build", json_of("1e3")),
       fails("invalid type: floating point `1000.0`, expected u64")},
      {"build beyond 64 bits", with(kMinimal, "min_allowed_build", json_of("18446744073709551616")),
       fails("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"build far below i64", with(kMinimal, "min_allowed_build", json_of("-99999999999999999999")),
       fails("invalid type: floating point `-1e+20`, expected u64")},
      {"autostart and scheduler_url both numbers: autostart sorts first",
       with(with(kMinimal, "scheduler_url", 5), "autostart", 1),
       fails("invalid type: integer `1`, expected a boolean")},
      {"a bad member before a missing field", with(without(kMinimal, {"scheduler_url"}), "warm_models", json_of("[1]")),
       fails("invalid type: integer `1`, expected a string")},
      {"nested error carries no path", with(kMinimal, "policy", without(kPolicy, {"ac_only"})),
       fails("missing field `ac_only`")},
      {"keys as text", with(kMinimal, "keys", "AAAA"),
       fails(R"(invalid type: string "AAAA", expected struct NodeKeys)")},
      {"string", json_of(R"("settings")"), fails(R"(invalid type: string "settings", expected struct AppSettings)")},
      {"number", json_of("5"), fails("invalid type: integer `5`, expected struct AppSettings")},
      {"null", nullptr, fails("invalid type: null, expected struct AppSettings")},
      {"boolean", false, fails("invalid type: boolean `false`, expected struct AppSettings")},
  });
}

// The positional form stops early only before fields with a declared default.
TEST(AppSettingsRead, PositionalFormByLength) {
  // All 17 fields in declared order; the policy array at position 10 is itself positional.
  const nlohmann::json full = json_of(R"(["https://s","tok","node-1","Desk",null,null,true,["m1"],null,null,
    [5,40,false,null,null,1,false,false],true,true,{"granted_at":"g","version":"2026.06.1"},false,7,["signer"]])");
  // Takes the first n elements; asking for more than 17 appends a 0, so the array grows to 18.
  auto first = [&](std::size_t n) {
    nlohmann::json array = nlohmann::json::array();
    for (std::size_t i = 0; i < n && i < full.size(); ++i) array.push_back(full[i]);
    if (n > full.size()) array.push_back(0);
    return array;
  };
  AppSettings whole;
  whole.scheduler_url = "https://s";
  whole.enroll_token = "tok";
  whole.node_id = "node-1";
  whole.node_name = "Desk";
  whole.models_ready = true;
  whole.warm_models = {"m1"};
  whole.autostart = true;
  whole.joined = true;
  whole.consent = DonorConsent{.granted_at = "g", .revoked_at = std::nullopt, .version = "2026.06.1"};
  whole.engine_enabled = false;
  whole.min_allowed_build = 7;
  whole.revoked_update_signers = {"signer"};
  // `whole` with the fields from `index` on at their declared defaults.
  auto cut_at = [&](std::size_t index) {
    AppSettings settings = whole;
    // Positions 13 to 16 are consent, engine_enabled, min_allowed_build and
    // revoked_update_signers, the trailing fields that have defaults; engine_enabled defaults to
    // true and min_allowed_build to 1.
    if (index <= 13) settings.consent = DonorConsent{};
    if (index <= 14) settings.engine_enabled = true;
    if (index <= 15) settings.min_allowed_build = 1;
    if (index <= 16) settings.revoked_update_signers.clear();
    return settings;
  };
  const std::string expected17 = "struct AppSettings with 17 elements";
  struct Row {
    std::size_t length;
    Result<AppSettings> expected;
  };
  // A short array fails at the first missing field that has no default, and the message counts up
  // to that field. With 4 elements, keys at position 4 takes its default, so the count reaches 5
  // at assessment. Lengths 6 to 9 likewise stop at policy, position 10.
  const std::vector<Row> rows = {
      {0, fails("invalid length 0, expected " + expected17)},
      {1, fails("invalid length 1, expected " + expected17)},
      {2, fails("invalid length 2, expected " + expected17)},
      {3, fails("invalid length 3, expected " + expected17)},
      {4, fails("invalid length 5, expected " + expected17)},  // keys has a default, assessment none
      {5, fails("invalid length 5, expected " + expected17)},
      {6, fails("invalid length 10, expected " + expected17)},
      {7, fails("invalid length 10, expected " + expected17)},
      {8, fails("invalid length 10, expected " + expected17)},
      {9, fails("invalid length 10, expected " + expected17)},
      {10, fails("invalid length 10, expected " + expected17)},
      {11, fails("invalid length 11, expected " + expected17)},
      {12, fails("invalid length 12, expected " + expected17)},
      {13, cut_at(13)},
      {14, cut_at(14)},
      {15, cut_at(15)},
      {16, cut_at(16)},
      {17, whole},
      {18, fails("invalid length 18, expected fewer elements in array")},
  };
  std::vector<ReadCase<AppSettings>> cases;
  for (const auto& row : rows)
    cases.push_back({std::to_string(row.length) + " elements", first(row.length), row.expected});
  // Elements are type-checked as they are read, so a bad first element is reported instead of the
  // short length.
  cases.push_back(
      {"bad first element before the length", json_of("[5]"), fails("invalid type: integer `5`, expected a string")});
  // A null in place of engine_enabled is a type error, not a request for its default.
  nlohmann::json null_default = full;
  null_default[14] = nullptr;
  cases.push_back(
      {"null element where a default exists", null_default, fails("invalid type: null, expected a boolean")});
  check_both_readers(cases);
}

// Among repeated keys the last occurrence wins: joined ends up false, and scheduler_url takes the
// later string.
TEST(AppSettingsRead, RepeatedKeyKeepsTheLastOccurrence) {
  const std::string policy = kPolicy.dump();
  auto settings =
      app_settings_from_value(json_of(R"({"scheduler_url":5,"policy":)" + policy +
                                      R"(,"joined":true,"autostart":false,"joined":false,"scheduler_url":"u"})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->joined);
  EXPECT_EQ(settings->scheduler_url, "u");  // the earlier number is never looked at
}

// Reading decodes the escapes in node_name and the largest 64-bit build. Writing the text form
// then gives back kFullText byte for byte, which pins down the field order and number spellings
// such as 1e+16 and -0.0.
TEST(AppSettingsWrite, TextFormRoundTripsByteForByte) {
  auto settings = app_settings_from_value(json_of(kFullText));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->node_name, "Desk \"A\"\n/caf\xC3\xA9\x01");
  EXPECT_EQ(settings->min_allowed_build, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reply_app_settings(*settings), kFullText);

  // The value form holds the same record.
  EXPECT_THAT(app_settings_from_value(app_settings_to_value(*settings)), IsOkAndHolds(*settings));
}

// The value form orders members by key at every level: the written text starts with assessment,
// then its host_capacity, then cpu_cores, and policy's members appear alphabetically.
TEST(AppSettingsWrite, ValueFormSortsMembersByKey) {
  auto settings = app_settings_from_value(json_of(kFullText));
  ASSERT_TRUE(settings) << settings.error();
  nlohmann::json value = app_settings_to_value(*settings);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"assessment", "autostart", "consent", "engine_enabled", "enroll_token",
                                      "host_capacity", "joined", "keys", "min_allowed_build", "model_recommendation",
                                      "models_ready", "node_id", "node_name", "policy", "revoked_update_signers",
                                      "scheduler_url", "warm_models"}));
  std::string text = write_json(value);
  EXPECT_EQ(text.substr(0, 60), R"({"assessment":{"host_capacity":{"cpu_cores":8,"free_disk_gb")");
  EXPECT_NE(text.find(R"("policy":{"ac_only":true,"battery_min_percent":40,"idle_threshold_minutes":10,)"),
            std::string::npos);
}

// Unset optional strings and assessment are written as null, while keys, host_capacity and
// model_recommendation are left out of both forms. A consent that was never granted is written
// with only its version.
TEST(AppSettingsWrite, AbsentFieldsNullOrLeftOut) {
  const std::string expected =
      R"({"scheduler_url":"https://s","enroll_token":null,"node_id":null,"node_name":null,"assessment":null,)"
      R"("models_ready":false,"warm_models":[],"policy":{"idle_threshold_minutes":5,"battery_min_percent":40,)"
      R"("ac_only":false,"schedule_start_hour":null,"schedule_end_hour":null,"max_concurrent_jobs":1,)"
      R"("user_paused":false,"instant_off":false},"autostart":false,"joined":true,"consent":{"version":""},)"
      R"("engine_enabled":true,"min_allowed_build":1,"revoked_update_signers":[]})";
  EXPECT_EQ(reply_app_settings(minimal()), expected);
  nlohmann::json value = app_settings_to_value(minimal());
  for (const char* omitted : {"keys", "host_capacity", "model_recommendation"}) {
    SCOPED_TRACE(omitted);
    EXPECT_FALSE(value.contains(omitted));
  }
  for (const char* null_member : {"enroll_token", "node_id", "node_name", "assessment"}) {
    SCOPED_TRACE(null_member);
    EXPECT_TRUE(value.at(null_member).is_null());
  }
}

// A NaN download size is written as null, and the reader then refuses null for the f64, so such a
// record does not survive a write followed by a read.
TEST(AppSettingsWrite, NonFiniteNestedFloatIsWrittenNullAndDoesNotReadBack) {
  AppSettings settings = minimal();
  settings.model_recommendation = Recommendation{.tier = HardwareTier::T0,
                                                 .warm_set = {},
                                                 .optional_set = {},
                                                 .total_download_gb = std::numeric_limits<double>::quiet_NaN()};
  std::string text = reply_app_settings(settings);
  EXPECT_NE(text.find(R"("total_download_gb":null)"), std::string::npos) << text;
  EXPECT_THAT(app_settings_from_value(json_of(text)), ErrorIs("invalid type: null, expected f64"));
  EXPECT_TRUE(app_settings_to_value(settings).at("model_recommendation").at("total_download_gb").is_null());
}

// The copy equals the original, and changing the copy's keys, assessment and model list leaves the
// original's text unchanged, so nested optionals are not shared.
TEST(AppSettings, CloneIsADeepCopy) {
  auto original = app_settings_from_value(json_of(kFullText));
  ASSERT_TRUE(original) << original.error();
  AppSettings copy = clone_app_settings(*original);
  EXPECT_EQ(copy, *original);
  copy.keys->sign_private[0] = 99;
  copy.assessment->recommendation.tier = HardwareTier::T3;
  copy.warm_models.push_back("m3");
  EXPECT_EQ(reply_app_settings(*original), kFullText);
}

}  // namespace
}  // namespace tavrin
