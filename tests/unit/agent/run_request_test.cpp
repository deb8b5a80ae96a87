/*
 * Tests run_request_from_json and run_request_to_json. The reader takes either an object keyed by
 * field name or a positional array, fills absent optional fields with defaults, and tags each
 * refusal with a FailureClass. That class separates malformed text (syntax) from well-formed text
 * of the wrong shape (data). A table-driven test pairs each body with whether it must be accepted
 * and, if not, the class and a fragment the error message must contain. Small builders produce
 * minimal objects, array shapes and deep nesting for that table.
 */
#include "dormiq-core/agent/run_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dormiq {
namespace {

using tavrin::strict_json::FailureClass;

// The five members in kRequired are enough for the reader to accept a body; they have no braces so
// with_required can append further members after them.
constexpr const char* kRequired =
    R"("job_id":"j","ciphertext_b64":"c","recipient_pub_b64":"r","caller_box_pub_b64":"b","caller_id":"u")";

// Adds `extra` after a comma only when it is non-empty. So with_required("") is the bare minimal
// object and with_required(R"("a":1)") ends in ,"a":1}.
std::string with_required(const std::string& extra) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : "," + extra) + "}";
}

// The ten leading elements of the array shape, with `tail` after them.
std::string array_of(const std::string& tail) { return R"(["j",1,null,"c","r","b",null,"u",null,null)" + tail + "]"; }

// Ten elements with the given caps (element 6).
std::string array_with_caps(const std::string& caps) {
  // The ten elements are job_id, attempt_id, node_pseudonym, the three base64 texts, caps,
  // caller_id, and two nulls for pinned_seed and parent_output_hash.
  return R"(["j",1,null,"c","r","b",)" + caps + R"(,"u",null,null])";
}

// Writes all openers and then all closers, so nested("[", "]", 3) is "[[[]]]"; the innermost pair
// is empty and the depth equals `levels`.
std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// Every required field may be an empty string. Each optional field then takes its default: zero
// attempt_id, null caps, empty strings and list, and disengaged optionals.
TEST(RunRequestRead, OnlyRequiredKeysGiveTheDefaults) {
  auto request = run_request_from_json(R"({"job_id":"","ciphertext_b64":"","recipient_pub_b64":"",)"
                                       R"("caller_box_pub_b64":"","caller_id":""})");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->attempt_id, 0);
  EXPECT_TRUE(request->caps.is_null());
  EXPECT_EQ(request->customer_id, "");
  EXPECT_EQ(request->product_id, "");
  EXPECT_EQ(request->sensitivity_tier, "");
  EXPECT_EQ(request->execution_scope, "");
  EXPECT_EQ(request->policy_hash, "");
  EXPECT_TRUE(request->allowed_trust_domains.empty());
  EXPECT_FALSE(request->node_pseudonym.has_value());
  EXPECT_FALSE(request->pinned_seed.has_value());
  EXPECT_FALSE(request->parent_output_hash.has_value());
}

// Keys come in reverse of the order the writer uses, and both integers sit at their lower bounds:
// the 32-bit minimum for attempt_id and the 64-bit minimum for pinned_seed. Repeats inside
// allowed_trust_domains are kept as given, and caps keeps its nested value verbatim.
TEST(RunRequestRead, EveryFieldIsReadInAnyOrder) {
  auto request = run_request_from_json(
      R"({"policy_hash":"ph","allowed_trust_domains":["A","B","A"],"execution_scope":"es","sensitivity_tier":"st",)"
      R"("product_id":"p","customer_id":"cu","parent_output_hash":"h","pinned_seed":-9223372036854775808,)"
      R"("caller_id":"u","caps":{"model":"m","n":[1,{"x":null}]},"caller_box_pub_b64":"b","recipient_pub_b64":"r",)"
      R"("ciphertext_b64":"c","node_pseudonym":"np","attempt_id":-2147483648,"job_id":"j"})");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->job_id, "j");
  EXPECT_EQ(request->attempt_id, -2147483648);
  EXPECT_EQ(request->node_pseudonym, "np");
  EXPECT_EQ(request->ciphertext_b64, "c");
  EXPECT_EQ(request->recipient_pub_b64, "r");
  EXPECT_EQ(request->caller_box_pub_b64, "b");
  EXPECT_EQ(request->caps, nlohmann::json::parse(R"({"model":"m","n":[1,{"x":null}]})"));
  EXPECT_EQ(request->caller_id, "u");
  EXPECT_EQ(request->pinned_seed, INT64_MIN);
  EXPECT_EQ(request->parent_output_hash, "h");
  EXPECT_EQ(request->customer_id, "cu");
  EXPECT_EQ(request->product_id, "p");
  EXPECT_EQ(request->sensitivity_tier, "st");
  EXPECT_EQ(request->execution_scope, "es");
  EXPECT_EQ(request->allowed_trust_domains, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(request->policy_hash, "ph");
}

// kind and message_part are checked only for refused rows. The empty default message_part matches
// any message, because find of an empty string returns 0.
struct Row {
  std::string name;
  std::string body;
  bool accepted;
  FailureClass kind = FailureClass::data;
  std::string message_part = "";  // a piece the failure message must hold
};

TEST(RunRequestRead, AcceptsAndRefusesByClass) {
  // The outer object counts as level 1 and caps as level 2, so the limit is crossed by one extra
  // array.
  const std::string deep_caps_ok = "\"caps\":" + nested("[", "]", 126);    // levels 2..127
  const std::string deep_caps_over = "\"caps\":" + nested("[", "]", 127);  // reaches level 128
  // A missing field is named by the first absent key, so job_id is named even when caller_id is
  // also absent. Null is refused for plain fields but accepted for caps and pinned_seed. A
  // repeated known key is a data failure even after a null or before malformed text, while a
  // repeated unknown key passes. Leading BOM or form feed is syntax, but space, tab, CR and LF are
  // accepted. Garbage after an invalid record still reports the data failure.
  const std::vector<Row> rows = {
      {"empty object", "{}", false, FailureClass::data, "`job_id`"},
      {"job_id and caller_id missing names job_id only",
       R"({"ciphertext_b64":"c","recipient_pub_b64":"r","caller_box_pub_b64":"b"})", false, FailureClass::data,
       "missing field `job_id`"},
      {"caller_id missing", R"({"job_id":"j","ciphertext_b64":"c","recipient_pub_b64":"r","caller_box_pub_b64":"b"})",
       false, FailureClass::data, "missing field `caller_id`"},
      {"null customer_id", with_required(R"("customer_id":null)"), false, FailureClass::data, "customer_id"},
      {"null attempt_id", with_required(R"("attempt_id":null)"), false, FailureClass::data, "attempt_id"},
      {"null allowed_trust_domains", with_required(R"("allowed_trust_domains":null)"), false},
      {"null job_id", R"({"job_id":null})", false, FailureClass::data, "job_id"},
      {"null caps", with_required(R"("caps":null)"), true},
      {"number caps", with_required(R"("caps":5)"), true},
      {"attempt_id max", with_required(R"("attempt_id":2147483647)"), true},
      {"attempt_id min", with_required(R"("attempt_id":-2147483648)"), true},
      {"attempt_id 2^31", with_required(R"("attempt_id":2147483648)"), false, FailureClass::data, "attempt_id"},
      {"attempt_id 1.0", with_required(R"("attempt_id":1.0)"), false, FailureClass::data, "attempt_id"},
      {"attempt_id 1e0", with_required(R"("attempt_id":1e0)"), false},
      {"attempt_id text", with_required(R"("attempt_id":"1")"), false, FailureClass::data, "attempt_id"},
      {"pinned_seed max", with_required(R"("pinned_seed":9223372036854775807)"), true},
      {"pinned_seed 2^63", with_required(R"("pinned_seed":9223372036854775808)"), false, FailureClass::data,
       "pinned_seed"},
      {"pinned_seed null", with_required(R"("pinned_seed":null)"), true},
      {"job_id as number", R"({"job_id":7})", false, FailureClass::data, "job_id"},
      {"trust domain element not a string", with_required(R"("allowed_trust_domains":["a",5])"), false,
       FailureClass::data, "allowed_trust_domains[1]"},
      {"trust domains as object", with_required(R"("allowed_trust_domains":{})"), false},
      {"second node_pseudonym after null", with_required(R"("node_pseudonym":null,"node_pseudonym":"x")"), false,
       FailureClass::data, "duplicate field `node_pseudonym`"},
      {"repeated unknown key", with_required(R"("extra":1,"extra":[true])"), true},
      {"duplicate key before malformed value", R"({"job_id":"a","job_id":tru)", false, FailureClass::data,
       "duplicate field `job_id`"},
      {"duplicate key before missing colon", R"({"job_id":"a","job_id" 1})", false, FailureClass::data},
      {"unknown key with malformed value", with_required(R"("extra":[1,,2])"), false, FailureClass::syntax},
      {"capitalised key is unknown",
       R"({"JOB_ID":"j","ciphertext_b64":"c","recipient_pub_b64":"r",)"
       R"("caller_box_pub_b64":"b","caller_id":"u"})",
       false, FailureClass::data, "missing field `job_id`"},
      {"top-level model is dropped", with_required(R"("model":"x","caller_owner_id":"o")"), true},
      {"invalid base64 is only text here",
       R"({"job_id":"j","ciphertext_b64":"!!","recipient_pub_b64":"r",)"
       R"("caller_box_pub_b64":"b","caller_id":"u"})",
       true},
      {"string at top level", R"("job")", false, FailureClass::data, "struct RunRequest"},
      {"number at top level", "17", false, FailureClass::data, "struct RunRequest"},
      {"null at top level", "null", false, FailureClass::data, "struct RunRequest"},
      {"cut off", R"({"job_id":"j")", false, FailureClass::syntax},
      {"trailing comma", with_required("").insert(with_required("").size() - 1, ","), false, FailureClass::syntax},
      {"empty body", "", false, FailureClass::syntax},
      {"byte order mark", "\xEF\xBB\xBF" + with_required(""), false, FailureClass::syntax},
      {"surrounding JSON white space", " \t\r\n" + with_required("") + "\n\t ", true},
      {"form feed before the value", "\f" + with_required(""), false, FailureClass::syntax},
      {"trailing garbage after a valid record", with_required("") + "x", false, FailureClass::syntax},
      {"second value after a valid record", with_required("") + "{}", false, FailureClass::syntax},
      {"invalid record followed by garbage", "{}x", false, FailureClass::data, "`job_id`"},
      {"caps at the nesting limit", with_required(deep_caps_ok), true},
      {"caps one past the nesting limit", with_required(deep_caps_over), false, FailureClass::syntax},
      {"unknown key nests without a limit", with_required("\"x\":" + nested("[", "]", 5000)), true},
      {"array, 9 elements", R"(["j",1,null,"c","r","b",null,"u",null])", false, FailureClass::data,
       "struct RunRequest with 16 elements"},
      {"array, 10 elements", array_of(""), true},
      {"array, 16 elements", array_of(R"(,"cu","p","s","e",["T"],"ph")"), true},
      {"array, 17 elements", array_of(R"(,"cu","p","s","e",["T"],"ph","more")"), false, FailureClass::syntax},
      {"array, 17th malformed", array_of(R"(,"cu","p","s","e",["T"],"ph",tru)"), false, FailureClass::syntax},
      {"array, null at 0", R"([null,1,null,"c","r","b",null,"u",null,null])", false, FailureClass::data, "[0]"},
      {"array, null at 1", R"(["j",null,null,"c","r","b",null,"u",null,null])", false, FailureClass::data, "[1]"},
      {"array, null at 10", array_of(",null"), false, FailureClass::data, "[10]"},
      {"array at the nesting limit", array_with_caps(nested("[", "]", 126)), true},
      {"array one past the nesting limit", array_with_caps(nested("[", "]", 127)), false, FailureClass::syntax},
  };
  // Each row runs under its own SCOPED_TRACE so a failure names the row. The array rows show that
  // the positional shape needs ten elements (nine is a data failure naming the 16-element struct)
  // and takes up to sixteen. A seventeenth element is a syntax failure even when it is malformed,
  // and a null in a non-nullable slot is reported by its index.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run_request_from_json(row.body);
    if (row.accepted) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only on a refusal.
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    // An ASSERT here ends the whole test, not just this row, so error() below is never read from
    // an accepted result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, row.kind) << result.error().message;
    EXPECT_NE(result.error().message.find(row.message_part), std::string::npos) << result.error().message;
  }
}

TEST(RunRequestRead, ObjectsInCapsNestToTheLimit) {
  // caps is level 2, so 126 objects nest to level 127.
  std::string at_limit = "\"caps\":";
  // 125 openers plus the self-closing {} make 126 objects; the 125 closing braces match only the
  // openers.
  for (int i = 0; i < 125; ++i) at_limit += "{\"k\":";
  at_limit += "{}";
  at_limit += std::string(125, '}');
  auto ok = run_request_from_json(with_required(at_limit));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  const nlohmann::json* level = &ok->caps;
  // depth starts at 1 for caps itself and rises once per "k" link, so 125 links give 126.
  int depth = 1;
  while (level->is_object() && level->contains("k")) {
    level = &(*level)["k"];
    ++depth;
  }
  EXPECT_EQ(depth, 126);

  // One object more than above: 127 objects push the innermost one to level 128.
  std::string over = "\"caps\":";
  for (int i = 0; i < 126; ++i) over += "{\"k\":";
  over += "{}";
  over += std::string(126, '}');
  auto refused = run_request_from_json(with_required(over));
  ASSERT_FALSE(refused.has_value());
  // Objects past the limit fail with the same syntax class as arrays past it.
  EXPECT_EQ(refused.error().kind, FailureClass::syntax);
}

// Null or absent tail elements take the same defaults as missing keys in the object form. With all
// sixteen present, node_pseudonym is at index 2, caps at 6, pinned_seed at 8, parent_output_hash
// at 9, allowed_trust_domains at 14 and policy_hash at 15.
TEST(RunRequestRead, ArrayShapeFillsTheTailWithDefaults) {
  auto ten = run_request_from_json(R"(["j",7,null,"c","r","b",null,"u",null,null])");
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->job_id, "j");
  EXPECT_EQ(ten->attempt_id, 7);
  EXPECT_FALSE(ten->node_pseudonym.has_value());
  EXPECT_TRUE(ten->caps.is_null());
  EXPECT_FALSE(ten->pinned_seed.has_value());
  EXPECT_FALSE(ten->parent_output_hash.has_value());
  EXPECT_EQ(ten->customer_id, "");
  EXPECT_TRUE(ten->allowed_trust_domains.empty());

  auto full = run_request_from_json(R"(["j",7,"np","c","r","b",{"m":1},"u",5,"h","cu","p","s","e",["T"],"ph"])");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->node_pseudonym, "np");
  EXPECT_EQ(full->caps, nlohmann::json::parse(R"({"m":1})"));
  EXPECT_EQ(full->pinned_seed, 5);
  EXPECT_EQ(full->parent_output_hash, "h");
  EXPECT_EQ(full->allowed_trust_domains, std::vector<std::string>{"T"});
  EXPECT_EQ(full->policy_hash, "ph");
}

// The values mix a quote in job_id, negative integers, mixed-type caps and a non-ASCII domain.
// This checks escaping and sign handling on the way out and back in.
TEST(RunRequestWrite, HoldsAllSixteenKeysAndReadsBackEqual) {
  RunRequest request;
  request.job_id = "j\"1";
  request.attempt_id = -3;
  request.ciphertext_b64 = "c";
  request.recipient_pub_b64 = "r";
  request.caller_box_pub_b64 = "b";
  request.caps = nlohmann::json::parse(R"({"model":"m","list":[1,2.5,"x",null,true]})");
  request.caller_id = "u";
  request.pinned_seed = -1;
  request.customer_id = "cu";
  request.allowed_trust_domains = {"SELF_DEVICE:u", "é"};

  const nlohmann::json json = run_request_to_json(request);
  // Fields left unset still count toward the sixteen, written as null rather than left out.
  EXPECT_EQ(json.size(), 16u);
  EXPECT_TRUE(json.at("node_pseudonym").is_null());
  EXPECT_TRUE(json.at("parent_output_hash").is_null());
  EXPECT_EQ(json.at("attempt_id"), -3);
  EXPECT_EQ(json.at("pinned_seed"), -1);
  EXPECT_EQ(json.at("allowed_trust_domains"), nlohmann::json::parse(R"(["SELF_DEVICE:u","é"])"));

  // The round trip goes through the dumped text, so the reader's strict rules apply to the
  // writer's output.
  auto back = run_request_from_json(json.dump());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, request);

  RunRequest bare;  // absent caps writes null and reads back as null
  bare.job_id = "j";
  auto bare_back = run_request_from_json(run_request_to_json(bare).dump());
  ASSERT_TRUE(bare_back.has_value());
  EXPECT_EQ(*bare_back, bare);
}

}  // namespace
}  // namespace dormiq
