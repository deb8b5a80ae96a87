/*
 * Table-driven tests for the hardware assessment records: GPU info, the hardware profile, the tier
 * enum, the recommendation, and the full assessment result that nests these together with a host
 * capacity record. Read tests pass keyed objects and positional arrays to each *_from_value reader
 * and compare with an expected record or exact error text. Write tests compare the text writer's
 * output, which follows field order, check that the value writer's object keys come out sorted,
 * and read the text back. The fixtures kProfile, kRecommendation and kAssessment are changed per
 * case with with and without, so each case differs from a valid record in one way.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/json_write.h"
#include "state/assessment.h"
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

// Tail of the error for any tier word not in the list; it shows the five accepted words exactly,
// all in upper case.
const std::string kUnknownTier = "expected one of `T0`, `T1`, `T2`, `T3`, `T4`";

TEST(GpuInfoRead, WholeGibibytesOnly) {
  // GpuInfo holds memory as an unsigned 32-bit whole number, unlike GpuDevice, so 12.5 fails. The
  // positional case shows that 4294967295, the largest u32, is accepted.
  const std::vector<ReadCase<GpuInfo>> cases = {
      {"keyed", json_of(R"({"name":"RTX","vram_gb":24})"), GpuInfo{"RTX", 24}},
      {"positional", json_of(R"(["RTX",4294967295])"), GpuInfo{"RTX", 4294967295u}},
      {"fractional memory, which a GpuDevice takes", json_of(R"({"name":"iGPU","vram_gb":12.5})"),
       fails("invalid type: floating point `12.5`, expected u32")},
      {"one element", json_of(R"(["RTX"])"), fails("invalid length 1, expected struct GpuInfo with 2 elements")},
      {"text", json_of(R"("RTX")"), fails(R"(invalid type: string "RTX", expected struct GpuInfo)")},
  };
  check_read_cases(cases, gpu_info_from_value, gpu_info_to_text);
}

// Valid keyed profile; it is the base for the profile read cases and is also nested into
// kAssessment.
const nlohmann::json kProfile =
    json_of(R"({"os":"linux","cpu_cores":8,"ram_gb":32,"gpus":[{"name":"RTX","vram_gb":24}],"bench_score":7.5})");

// With no argument this matches kProfile; passing another score or nullopt gives the expected
// record for cases that change only bench_score.
HardwareProfile profile(std::optional<double> bench_score = 7.5) {
  return HardwareProfile{
      .os = "linux", .cpu_cores = 8, .ram_gb = 32, .gpus = {GpuInfo{"RTX", 24}}, .bench_score = bench_score};
}

TEST(HardwareProfileRead, ScoreIsTheOnlyOptionalField) {
  // An integer 7 in the JSON reads as the double 7.0, so the expected record is built with 7.0.
  HardwareProfile integral_score = profile(7.0);
  // Unknown members are skipped, including OS, which differs from os only in case, and they never
  // stand in for a missing os. Integer fields reject floating values even when whole, such as 8.0
  // or 1e1 (read as 10.0), and reject anything outside 0..4294967295. Only bench_score may be
  // missing or null. The positional form still needs all five elements, with null standing for an
  // absent score.
  const std::vector<ReadCase<HardwareProfile>> cases = {
      {"full", kProfile, profile()},
      {"score missing", without(kProfile, {"bench_score"}), profile(std::nullopt)},
      {"score null", with(kProfile, "bench_score", nullptr), profile(std::nullopt)},
      {"integral score", with(kProfile, "bench_score", 7), integral_score},
      {"extra member OS is skipped", with(kProfile, "OS", 3), profile()},
      {"os missing, whatever OS holds", with(without(kProfile, {"os"}), "OS", "linux"), fails("missing field `os`")},
      {"cores with fraction", with(kProfile, "cpu_cores", 8.0),
       fails("invalid type: floating point `8.0`, expected u32")},
      {"ram with exponent", with(kProfile, "ram_gb", json_of("1e1")),
       fails("invalid type: floating point `10.0`, expected u32")},
      {"ram negative", with(kProfile, "ram_gb", -1), fails("invalid value: integer `-1`, expected u32")},
      {"ram above u32", with(kProfile, "ram_gb", 4294967296u),
       fails("invalid value: integer `4294967296`, expected u32")},
      {"gpu memory above u32", with(kProfile, "gpus", json_of(R"([["x",4294967296]])")),
       fails("invalid value: integer `4294967296`, expected u32")},
      {"gpus null", with(kProfile, "gpus", nullptr), fails("invalid type: null, expected a sequence")},
      {"gpus as object", with(kProfile, "gpus", json_of("{}")), fails("invalid type: map, expected a sequence")},
      {"gpus empty", with(kProfile, "gpus", json_of("[]")),
       HardwareProfile{.os = "linux", .cpu_cores = 8, .ram_gb = 32, .gpus = {}, .bench_score = 7.5}},
      {"positional, null score", json_of(R"(["linux",8,32,[["RTX",24]],null])"), profile(std::nullopt)},
      {"positional, four elements", json_of(R"(["linux",8,32,[]])"),
       fails("invalid length 4, expected struct HardwareProfile with 5 elements")},
  };
  check_read_cases(cases, hardware_profile_from_value, hardware_profile_to_text);
}

TEST(HardwareProfileWrite, ScoreAlwaysWrittenNullWhenAbsentOrNotFinite) {
  struct Case {
    std::optional<double> score;
    std::string text;
  };
  // Shared start of the expected text; bench_score comes last because the text follows field
  // order.
  const std::string head = R"({"os":"linux","cpu_cores":8,"ram_gb":32,"gpus":[{"name":"RTX","vram_gb":24}],)";
  // A missing, infinite or NaN score is written as null, and a finite whole score keeps its
  // decimal point, as in 7.0.
  const std::vector<Case> cases = {
      {std::nullopt, head + R"("bench_score":null})"},
      {7.0, head + R"("bench_score":7.0})"},
      {std::numeric_limits<double>::infinity(), head + R"("bench_score":null})"},
      {std::nan(""), head + R"("bench_score":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    hardware_profile_to_text(profile(c.score), text);
    EXPECT_EQ(text, c.text);
    auto value = hardware_profile_to_value(profile(c.score));
    // In the value form the keys are sorted, which is not the field order the text writer uses.
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"bench_score", "cpu_cores", "gpus", "os", "ram_gb"}));
    // An infinite score reads back as absent.
    auto back = hardware_profile_from_value(json_of(text));
    ASSERT_TRUE(back) << back.error();
    // On reading back, null gives an absent score, so only a finite score survives the round trip
    // with a value.
    EXPECT_EQ(back->bench_score.has_value(), c.score && std::isfinite(*c.score));
  }
}

TEST(HardwareTierRead, FiveUpperCaseWords) {
  struct Case {
    std::string name;
    nlohmann::json input;
    Result<HardwareTier> expected;
  };
  // A tier is accepted as the exact upper-case word, or as a map whose only key is that word.
  // Lower case, words past T4 and numbers all fail.
  const std::vector<Case> cases = {
      {"T0", "T0", HardwareTier::T0},
      {"T4", "T4", HardwareTier::T4},
      {"single key map", json_of(R"({"T3":null})"), HardwareTier::T3},
      {"lower case", "t2", fails("unknown variant `t2`, " + kUnknownTier)},
      {"beyond the list", "T5", fails("unknown variant `T5`, " + kUnknownTier)},
      {"number", 3, fails("invalid type: integer `3`, expected string or map")},
  };
  // Turns a result into text, so successes compare by their tier word and failures by their
  // message within one EXPECT_EQ.
  auto describe = [](const Result<HardwareTier>& result) {
    return result ? "word " + std::string(hardware_tier_word(*result)) : "error: " + result.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(hardware_tier_from_value(c.input)), describe(c.expected));
  }
}

// Keyed recommendation fixture. The optional set mixes a keyed model with a positional one and
// repeats the warm model's id, and total_download_gb of 99 is not the sum 5.2 + 5.2 + 9 = 19.4.
const nlohmann::json kRecommendation = json_of(R"({"tier":"T2",
  "warm_set":[{"id":"qwen3:8b","download_size_gb":5.2,"role_hint":"chat"}],
  "optional_set":[{"id":"qwen3:8b","download_size_gb":5.2,"role_hint":"chat"},["coder",9,"code"]],
  "total_download_gb":99})");

// Expected record for kRecommendation; the positional model's integer size 9 reads as 9.0.
Recommendation recommendation() {
  RecommendedModel chat{"qwen3:8b", 5.2, "chat"};
  return Recommendation{.tier = HardwareTier::T2,
                        .warm_set = {chat},
                        .optional_set = {chat, RecommendedModel{"coder", 9.0, "code"}},
                        .total_download_gb = 99.0};
}

TEST(RecommendationRead, AllFieldsRequiredNothingCrossChecked) {
  // The reader checks no field against another, yet every field is required, down to role_hint on
  // each model. A short model or recommendation array fails with its expected element count, and a
  // total given as text fails because totals must be numbers.
  const std::vector<ReadCase<Recommendation>> cases = {
      {"full; total not the sum, ids repeat", kRecommendation, recommendation()},
      {"positional", json_of(R"(["T2",[["qwen3:8b",5.2,"chat"]],[["qwen3:8b",5.2,"chat"],["coder",9,"code"]],99])"),
       recommendation()},
      {"warm_set missing", without(kRecommendation, {"warm_set"}), fails("missing field `warm_set`")},
      {"optional_set null", with(kRecommendation, "optional_set", nullptr),
       fails("invalid type: null, expected a sequence")},
      {"tier lower case", with(kRecommendation, "tier", "t2"), fails("unknown variant `t2`, " + kUnknownTier)},
      {"model without role", with(kRecommendation, "warm_set", json_of(R"([{"id":"a","download_size_gb":1}])")),
       fails("missing field `role_hint`")},
      {"model short array", with(kRecommendation, "warm_set", json_of(R"([["a",1]])")),
       fails("invalid length 2, expected struct RecommendedModel with 3 elements")},
      {"three elements", json_of(R"(["T2",[],[]])"),
       fails("invalid length 3, expected struct Recommendation with 4 elements")},
      {"total as text", with(kRecommendation, "total_download_gb", "9"),
       fails(R"(invalid type: string "9", expected f64)")},
  };
  check_read_cases(cases, recommendation_from_value, recommendation_to_text);
}

// Built in a lambda so the profile and recommendation fixtures can be nested into an object parsed
// from text. model_class holds text that is not a tier word, and host_capacity uses the positional
// form.
const nlohmann::json kAssessment = [] {
  nlohmann::json assessment = json_of(R"({"served_models":["a","b"],"starter_model":"a","ollama_installed":true,
    "model_class":"not a tier","host_capacity":["linux",8,31.5,100,"cpu_only",0,0,[]]})");
  assessment["profile"] = kProfile;
  assessment["recommendation"] = kRecommendation;
  return assessment;
}();

// Expected record for kAssessment; the integer 100 and 0 values in host_capacity read as doubles.
AssessmentResult assessment() {
  return AssessmentResult{.profile = profile(),
                          .served_models = {"a", "b"},
                          .starter_model = "a",
                          .ollama_installed = true,
                          .model_class = "not a tier",
                          .host_capacity = HostCapacity{.os = "linux",
                                                        .cpu_cores = 8,
                                                        .total_ram_gb = 31.5,
                                                        .free_disk_gb = 100,
                                                        .gpu_class = GpuClass::cpu_only,
                                                        .gpu_count = 0,
                                                        .total_vram_gb = 0,
                                                        .gpus = {}},
                          .recommendation = recommendation()};
}

TEST(AssessmentResultRead, NullIsAbsentEverythingElseRequired) {
  // The reader wraps an optional inside its result, and a JSON null gives an empty optional. This
  // adapter turns the empty case into an error, so the shared case runner can treat every case as
  // a plain AssessmentResult.
  auto read = [](const nlohmann::json& value) -> Result<AssessmentResult> {
    auto result = assessment_result_from_value(value);
    if (!result) return std::unexpected(result.error());
    if (!*result) return std::unexpected(std::string("(absent)"));
    return **result;
  };
  // Only a null for the whole value counts as absent; a null inside a required field fails. An
  // error inside a nested record surfaces with that record's own message. A six-element array is
  // rejected by its first element, which must be a profile, before any length check.
  const std::vector<ReadCase<AssessmentResult>> cases = {
      {"full, model_class any text", kAssessment, assessment()},
      {"recommendation missing", without(kAssessment, {"recommendation"}), fails("missing field `recommendation`")},
      {"served_models null", with(kAssessment, "served_models", nullptr),
       fails("invalid type: null, expected a sequence")},
      {"served model not text", with(kAssessment, "served_models", json_of("[1]")),
       fails("invalid type: integer `1`, expected a string")},
      {"nested error", with(kAssessment, "host_capacity", json_of(R"(["linux",8,31.5,100,"gpu",0,0,[]])")),
       fails("unknown variant `gpu`, expected one of `none`, `apple_metal`, `nvidia_cuda`, `amd`, `cpu_only`")},
      {"host_capacity null", with(kAssessment, "host_capacity", nullptr),
       fails("invalid type: null, expected struct HostCapacity")},
      {"six elements", json_of("[1,2,3,4,5,6]"), fails("invalid type: integer `1`, expected struct HardwareProfile")},
      {"text", "x", fails(R"(invalid type: string "x", expected struct AssessmentResult)")},
  };
  check_read_cases(cases, read, assessment_result_to_text);

  // A top-level null is not an error: the reader succeeds and holds no record.
  auto absent = assessment_result_from_value(nullptr);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->has_value());
}

TEST(AssessmentResultWrite, TextInFieldOrderValueSortedAndRoundTrip) {
  std::string text;
  // Text output follows field order at every level and writes floating fields with a decimal point
  // even where the input held integers, such as free_disk_gb 100.0 and total_download_gb 99.0.
  assessment_result_to_text(assessment(), text);
  EXPECT_EQ(text,
            R"({"profile":{"os":"linux","cpu_cores":8,"ram_gb":32,"gpus":[{"name":"RTX","vram_gb":24}],)"
            R"("bench_score":7.5},"served_models":["a","b"],"starter_model":"a","ollama_installed":true,)"
            R"("model_class":"not a tier","host_capacity":{"os":"linux","cpu_cores":8,"total_ram_gb":31.5,)"
            R"("free_disk_gb":100.0,"gpu_class":"cpu_only","gpu_count":0,"total_vram_gb":0.0,"gpus":[]},)"
            R"("recommendation":{"tier":"T2","warm_set":[{"id":"qwen3:8b","download_size_gb":5.2,"role_hint":"chat"}],)"
            R"("optional_set":[{"id":"qwen3:8b","download_size_gb":5.2,"role_hint":"chat"},)"
            R"({"id":"coder","download_size_gb":9.0,"role_hint":"code"}],"total_download_gb":99.0}})");
  // The written text reads back to a present record equal to the original.
  auto back = assessment_result_from_value(json_of(text));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, assessment());

  // In the value form the keys are sorted at each nesting level checked, including inside models
  // and GPUs.
  auto value = assessment_result_to_value(assessment());
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"host_capacity", "model_class", "ollama_installed", "profile",
                                                      "recommendation", "served_models", "starter_model"}));
  EXPECT_EQ(keys_of(value.at("recommendation")),
            (std::vector<std::string>{"optional_set", "tier", "total_download_gb", "warm_set"}));
  EXPECT_EQ(keys_of(value.at("recommendation").at("warm_set").at(0)),
            (std::vector<std::string>{"download_size_gb", "id", "role_hint"}));
  EXPECT_EQ(keys_of(value.at("profile").at("gpus").at(0)), (std::vector<std::string>{"name", "vram_gb"}));
}

}  // namespace
}  // namespace tavrin
