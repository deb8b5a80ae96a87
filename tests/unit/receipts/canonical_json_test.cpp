/*
 * Pins the exact bytes of the canonical JSON writer. write_canonical_value writes any value,
 * write_canonical_object writes an object, and canonical_json_bytes puts a prefix before an
 * object's form. The cases cover number spelling, key order by UTF-8 bytes, string escapes, shapes
 * and nesting, and deep nesting handled without recursion.
 */
#include "dormiq-core/receipts/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dormiq {
namespace {

using nlohmann::json;

TEST(CanonicalJson, NumberForms) {
  struct Case {
    json value;
    std::string text;
  };
  // Integers print as stored, with full 64-bit range, while doubles always carry a fraction or an
  // exponent, and -0.0 keeps its sign. Plain decimals run from 1e-5 up to 1e15; exponents take
  // over at 1e16 and at 1e-6, with no leading zeros. Other doubles use the shortest digits that
  // read back the same, as 0.1 + 0.2 shows. 2^53 + 1 prints exactly as an integer but rounds to
  // 2^53 as a double. Infinity and NaN become null.
  const std::vector<Case> cases = {
      {json(1), "1"},
      {json(1.0), "1.0"},
      {json(100.0), "100.0"},
      {json(12.5), "12.5"},
      {json(0.5), "0.5"},
      {json(0.00025), "0.00025"},
      {json(1e15), "1000000000000000.0"},
      {json(1e16), "1e+16"},
      {json(1e-5), "0.00001"},
      {json(1e-6), "1e-6"},
      {json(1.5e-7), "1.5e-7"},
      {json(-0.0), "-0.0"},
      {json(0.0), "0.0"},
      {json(0.1 + 0.2), "0.30000000000000004"},
      {json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {json(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {json(static_cast<double>(0.7f)), "0.699999988079071"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json((uint64_t{1} << 53) + 1), "9007199254740993"},
      {json(static_cast<double>((uint64_t{1} << 53) + 1)), "9007199254740992.0"},
      {json(static_cast<uint64_t>(static_cast<int64_t>(-1))), "18446744073709551615"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      {json(std::nan("")), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_canonical_value(c.value), c.text);
  }
}

TEST(CanonicalJson, KeyOrderByUtf8Bytes) {
  json object = json::object();
  for (const char* key : {"b", "ab", "a", "_", "B"}) object[key] = 0;
  // Upper-case B (0x42) sorts before _ (0x5F), which sorts before a (0x61), and a key sorts before
  // any longer key it is a prefix of.
  EXPECT_EQ(write_canonical_object(object), R"({"B":0,"_":0,"a":0,"ab":0,"b":0})");

  json receipt_keys = json::object();
  for (const char* key : {"model_identity", "cost_cents", "model_id", "cost"}) receipt_keys[key] = 0;
  // The same prefix rule puts cost before cost_cents and model_id before model_identity.
  EXPECT_EQ(write_canonical_object(receipt_keys), R"({"cost":0,"cost_cents":0,"model_id":0,"model_identity":0})");

  // U+1F600 (F0 9F 98 80) sorts after U+FFFD (EF BF BD) by bytes, though its UTF-16 form (D83D) sorts before.
  json astral = json::object();
  astral["x\xF0\x9F\x98\x80"] = 1;
  astral["x\xEF\xBF\xBD"] = 2;
  EXPECT_EQ(write_canonical_object(astral), "{\"x\xEF\xBF\xBD\":2,\"x\xF0\x9F\x98\x80\":1}");
}

TEST(CanonicalJson, ShapesAndNesting) {
  EXPECT_EQ(write_canonical_object(json::object()), "{}");
  EXPECT_EQ(write_canonical_value(json::array()), "[]");
  EXPECT_EQ(write_canonical_object(json{{"only", true}}), R"({"only":true})");

  json sample = json::object();
  sample["b"] = 1;
  sample["a"] = json::array({true, nullptr});
  const std::string bytes = write_canonical_object(sample);
  EXPECT_EQ(bytes, R"({"a":[true,null],"b":1})");
  // At 23 bytes, no space is written anywhere.
  EXPECT_EQ(bytes.size(), 23u);

  const json nested = json::parse(R"({"z":[{"y":1,"x":{"d":false,"c":"s"}}],"a":{}})");
  EXPECT_EQ(write_canonical_object(nested), R"({"a":{},"z":[{"x":{"c":"s","d":false},"y":1}]})");

  // Insertion order never matters.
  json first = json::object(), second = json::object();
  first["k1"] = 1;
  first["k2"] = json::array({1.5});
  second["k2"] = json::array({1.5});
  second["k1"] = 1;
  EXPECT_EQ(write_canonical_object(first), write_canonical_object(second));
}

TEST(CanonicalJson, StringEscapesByteForByte) {
  const std::string text = "\"\\/\xC3\xA9\x1F\n";
  EXPECT_EQ(write_canonical_value(json(text)), "\"\\\"\\\\/\xC3\xA9\\u001f\\n\"");
  EXPECT_EQ(write_canonical_value(json(std::string("\b\t\f\r\x0B", 5) + std::string(1, '\0'))),
            R"("\b\t\f\r\u000b\u0000")");
  // DEL and U+2028 go out as their own bytes.
  EXPECT_EQ(write_canonical_value(json("\x7F\xE2\x80\xA8")), "\"\x7F\xE2\x80\xA8\"");
  json keyed = json::object();
  keyed["a\tb"] = "v";
  // Keys are escaped the same way as string values.
  EXPECT_EQ(write_canonical_object(keyed), R"({"a\tb":"v"})");
}

TEST(CanonicalJson, DeepValuesAreWrittenWithoutRecursion) {
  // Far deeper than any call stack would allow one frame per level.
  json deep = json::array();
  json* level = &deep;
  const int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) {
    level->push_back(json::array());
    level = &level->back();
  }
  const std::string text = write_canonical_value(deep);
  // The outer array plus 200000 nested ones gives 200001 brackets of each kind.
  EXPECT_EQ(text, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

TEST(CanonicalJson, PrefixedBytes) {
  const json profile = json::parse(R"({"os":"linux","cpu":{"b":2,"a":1}})");
  EXPECT_EQ(canonical_json_bytes("token.", profile), R"(token.{"cpu":{"a":1,"b":2},"os":"linux"})");
  EXPECT_EQ(canonical_json_bytes("", profile), R"({"cpu":{"a":1,"b":2},"os":"linux"})");
  // A value that is not an object is written as an empty object after the prefix.
  EXPECT_EQ(canonical_json_bytes("p", json::array({1})), "p{}");
  EXPECT_EQ(canonical_json_bytes("p", json("text")), "p{}");
}

}  // namespace
}  // namespace dormiq
