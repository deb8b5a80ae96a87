/*
 * Checks reading and writing of the node key record, whose four keys are held as byte arrays. Read
 * cases show each key must be a JSON array of integers in 0..255, never text, in keyed form or a
 * four-element positional form. Write cases check the text output for 32-byte keys, check that the
 * value writer gives the same text, and check that the output reads back.
 */
#include "state/node_keys.h"

#include <gtest/gtest.h>

#include <numeric>

#include "common/json_write.h"
#include "support/matchers.h"
#include "unit/state/record_cases.h"

namespace tavrin {
namespace {

using testing::check_read_cases;
using testing::fails;
using testing::json_of;
using testing::ReadCase;
using testing::with;
using testing::without;

// Short keys of lengths 2, 1, 3 and 0 keep the expected text small; kRecord holds the same data as
// a record.
const nlohmann::json kKeys =
    json_of(R"({"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7],"sign_public":[]})");
const NodeKeys kRecord{{1, 2}, {255}, {0, 0, 7}, {}};

TEST(NodeKeysRead, KeysAreArraysOfBytes) {
  // Elements are checked in order and the first bad one gives the error, so 300 is reported before
  // "x". A missing-field error names the first missing field in field order, so an empty object
  // reports box_private.
  const std::vector<ReadCase<NodeKeys>> cases = {
      {"keyed", kKeys, kRecord},
      {"positional", json_of("[[1,2],[255],[0,0,7],[]]"), kRecord},
      {"key as base64 text", with(kKeys, "box_public", "AQI="),
       fails(R"(invalid type: string "AQI=", expected a sequence)")},
      {"key null", with(kKeys, "sign_public", nullptr), fails("invalid type: null, expected a sequence")},
      {"byte 256", with(kKeys, "box_private", json_of("[1,256]")), fails("invalid value: integer `256`, expected u8")},
      {"byte negative", with(kKeys, "box_private", json_of("[-1]")), fails("invalid value: integer `-1`, expected u8")},
      {"byte with fraction", with(kKeys, "box_private", json_of("[1.5]")),
       fails("invalid type: floating point `1.5`, expected u8")},
      {"first failing element wins", with(kKeys, "box_private", json_of(R"([300,"x"])")),
       fails("invalid value: integer `300`, expected u8")},
      {"sign_public missing", without(kKeys, {"sign_public"}), fails("missing field `sign_public`")},
      {"all missing", json_of("{}"), fails("missing field `box_private`")},
      {"three arrays", json_of("[[1],[2],[3]]"), fails("invalid length 3, expected struct NodeKeys with 4 elements")},
      {"five arrays", json_of("[[],[],[],[],[]]"), fails("invalid length 5, expected fewer elements in array")},
      {"text", json_of(R"("keys")"), fails(R"(invalid type: string "keys", expected struct NodeKeys)")},
  };
  check_read_cases(cases, node_keys_from_value, node_keys_to_text);
}

TEST(NodeKeysWrite, ThirtyTwoByteKeysRoundTrip) {
  // Builds 32 consecutive byte values from first. std::iota on uint8_t wraps, so a start of 255
  // gives 255, 0, 1 and onward, while 224 ends exactly at 255.
  auto key_from = [](std::uint8_t first) {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), first);  // wraps past 255 on purpose
    return key;
  };
  const NodeKeys keys{key_from(224), key_from(0), key_from(100), key_from(255)};
  std::string text;
  node_keys_to_text(keys, text);
  EXPECT_TRUE(text.starts_with(R"({"box_private":[224,225,226,227,)")) << text;
  // sign_public started at 255, so its text shows the wrap to 0.
  EXPECT_NE(text.find(R"("sign_public":[255,0,1,)"), std::string::npos) << text;
  auto parsed = json_of(text);
  for (const char* member : {"box_private", "box_public", "sign_private", "sign_public"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(parsed.at(member).size(), 32u);
  }
  EXPECT_THAT(node_keys_from_value(parsed), IsOkAndHolds(keys));
  EXPECT_EQ(write_json(node_keys_to_value(keys)), text);  // key order is field order here

  std::string small;
  // kRecord's empty sign_public key is written as an empty array.
  node_keys_to_text(kRecord, small);
  EXPECT_EQ(small, R"({"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7],"sign_public":[]})");
}

}  // namespace
}  // namespace tavrin
