/*
 * Checks how the policy config record is read from JSON and written back. Keyed and positional
 * read tests compare with the policy() fixture or an exact error text. They cover which fields are
 * optional, how integers and booleans are type checked, and which error wins when several members
 * are bad or missing. The write test compares field-ordered text with sorted value output and
 * shows that absent hours are written as null.
 */
#include "state/policy.h"

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "unit/state/record_cases.h"

namespace tavrin {
namespace {

using testing::check_read_cases;
using testing::fails;
using testing::json_of;
using testing::ReadCase;
using testing::with;
using testing::without;

// Valid keyed policy. Its schedule starts at hour 22 and ends at hour 6, a start later than the
// end, which the reader accepts.
const nlohmann::json kPolicy = json_of(R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":true,
  "schedule_start_hour":22,"schedule_end_hour":6,"max_concurrent_jobs":2,"user_paused":false,"instant_off":true})");

// The defaults match kPolicy; the arguments let a case change only the two optional schedule
// hours.
PolicyConfig policy(std::optional<std::uint32_t> start = 22, std::optional<std::uint32_t> end = 6) {
  return PolicyConfig{.idle_threshold_minutes = 5,
                      .battery_min_percent = 40,
                      .ac_only = true,
                      .schedule_start_hour = start,
                      .schedule_end_hour = end,
                      .max_concurrent_jobs = 2,
                      .user_paused = false,
                      .instant_off = true};
}

// Errors follow a fixed precedence. A bad member is reported before any missing one. Among bad
// members the key first in byte order wins: with idle_threshold_minutes at -5 and
// battery_min_percent at "x", the battery error is reported. Missing fields, by contrast, are
// named in field order.
TEST(PolicyConfigRead, KeyedForm) {
  // Out-of-range but well-typed values, such as hour 25, 150 percent and zero jobs, read
  // unchanged, since the reader checks types only.
  PolicyConfig unranged = policy(25);
  unranged.battery_min_percent = 150;
  unranged.max_concurrent_jobs = 0;
  PolicyConfig largest = policy();
  largest.idle_threshold_minutes = 4294967295u;
  // Unknown members are skipped, including Ac_only, which differs from ac_only only in case.
  // Integer fields reject any floating value, including 7.0 and 1e3. A number beyond 64 bits is
  // read as a double, so it fails on type rather than range. Only the two hours may be missing or
  // null.
  const std::vector<ReadCase<PolicyConfig>> cases = {
      {"full", kPolicy, policy()},
      {"hours missing", without(kPolicy, {"schedule_start_hour", "schedule_end_hour"}),
       policy(std::nullopt, std::nullopt)},
      {"hours null", with(with(kPolicy, "schedule_start_hour", nullptr), "schedule_end_hour", nullptr),
       policy(std::nullopt, std::nullopt)},
      {"no range enforced",
       with(with(with(kPolicy, "schedule_start_hour", 25), "battery_min_percent", 150), "max_concurrent_jobs", 0),
       unranged},
      {"largest u32", with(kPolicy, "idle_threshold_minutes", 4294967295u), largest},
      {"unknown members skipped", with(with(kPolicy, "Ac_only", "junk"), "extra", json_of(R"({"a":[1]})")), policy()},
      {"hour negative", with(kPolicy, "schedule_start_hour", -1), fails("invalid value: integer `-1`, expected u32")},
      {"hour with fraction", with(kPolicy, "schedule_start_hour", 7.0),
       fails("invalid type: floating point `7.0`, expected u32")},
      {"integer written with exponent", json_of(R"({"idle_threshold_minutes":1e3})"),
       fails("invalid type: floating point `1000.0`, expected u32")},
      {"above u32", with(kPolicy, "idle_threshold_minutes", 4294967296u),
       fails("invalid value: integer `4294967296`, expected u32")},
      {"beyond 64 bits", with(kPolicy, "max_concurrent_jobs", json_of("18446744073709551616")),
       fails("invalid type: floating point `1.8446744073709552e+19`, expected u32")},
      {"boolean as text", with(kPolicy, "ac_only", "yes"), fails(R"(invalid type: string "yes", expected a boolean)")},
      {"required boolean null", with(kPolicy, "user_paused", nullptr), fails("invalid type: null, expected a boolean")},
      {"number as boolean", with(kPolicy, "instant_off", 1), fails("invalid type: integer `1`, expected a boolean")},
      {"ac_only missing", without(kPolicy, {"ac_only"}), fails("missing field `ac_only`")},
      {"first missing in field order", without(kPolicy, {"user_paused", "idle_threshold_minutes"}),
       fails("missing field `idle_threshold_minutes`")},
      {"last required missing", without(kPolicy, {"instant_off"}), fails("missing field `instant_off`")},
      {"of two bad members the first key in byte order, not in field order",
       with(with(kPolicy, "idle_threshold_minutes", -5), "battery_min_percent", "x"),
       fails(R"(invalid type: string "x", expected u32)")},
      {"a bad member before a missing one", with(without(kPolicy, {"ac_only"}), "user_paused", 1),
       fails("invalid type: integer `1`, expected a boolean")},
      {"empty object", nlohmann::json::object(), fails("missing field `idle_threshold_minutes`")},
  };
  check_read_cases(cases, policy_config_from_value, policy_config_to_text);
}

TEST(PolicyConfigRead, PositionalFormAndOtherValues) {
  // The positional form has no optional elements: all eight are needed, with null for absent
  // hours, and nine fail with the fewer-elements message. Elements are checked before the length,
  // so [5,-40] reports the bad -40 rather than the short array.
  const std::vector<ReadCase<PolicyConfig>> cases = {
      {"eight elements", json_of("[5,40,true,22,6,2,false,true]"), policy()},
      {"null hours", json_of("[5,40,true,null,null,2,false,true]"), policy(std::nullopt, std::nullopt)},
      {"seven elements", json_of("[5,40,true,22,6,2,false]"),
       fails("invalid length 7, expected struct PolicyConfig with 8 elements")},
      {"hours may not be left out", json_of("[5,40,true]"),
       fails("invalid length 3, expected struct PolicyConfig with 8 elements")},
      {"empty array", json_of("[]"), fails("invalid length 0, expected struct PolicyConfig with 8 elements")},
      {"nine elements", json_of("[5,40,true,22,6,2,false,true,0]"),
       fails("invalid length 9, expected fewer elements in array")},
      {"a bad element before the short length", json_of("[5,-40]"),
       fails("invalid value: integer `-40`, expected u32")},
      {"string", "policy", fails(R"(invalid type: string "policy", expected struct PolicyConfig)")},
      {"null", nullptr, fails("invalid type: null, expected struct PolicyConfig")},
      {"boolean", true, fails("invalid type: boolean `true`, expected struct PolicyConfig")},
  };
  check_read_cases(cases, policy_config_from_value, policy_config_to_text);
}

TEST(PolicyConfigWrite, TextInFieldOrderValueSortedAbsentHoursNull) {
  std::string text;
  // The text follows field order and writes an absent start hour as null instead of leaving the
  // key out, unlike the consent record's absent times.
  policy_config_to_text(policy(std::nullopt, 6), text);
  EXPECT_EQ(text, R"({"idle_threshold_minutes":5,"battery_min_percent":40,"ac_only":true,"schedule_start_hour":null,)"
                  R"("schedule_end_hour":6,"max_concurrent_jobs":2,"user_paused":false,"instant_off":true})");
  // The value form holds the same members with their keys sorted, the null hour included.
  EXPECT_EQ(write_json(policy_config_to_value(policy(std::nullopt, 6))),
            R"({"ac_only":true,"battery_min_percent":40,"idle_threshold_minutes":5,"instant_off":true,)"
            R"("max_concurrent_jobs":2,"schedule_end_hour":6,"schedule_start_hour":null,"user_paused":false})");

  // Hours missing from the input still come out as explicit nulls in the value form.
  auto missing_hours = policy_config_from_value(without(kPolicy, {"schedule_start_hour", "schedule_end_hour"}));
  ASSERT_TRUE(missing_hours);
  auto value = policy_config_to_value(*missing_hours);
  EXPECT_TRUE(value.at("schedule_start_hour").is_null());
  EXPECT_TRUE(value.at("schedule_end_hour").is_null());
}

}  // namespace
}  // namespace tavrin
