/*
 * Tests the text form of stored node keys: write_stored_keys emits compact JSON with the four
 * fields in fixed order, and parse_stored_keys accepts that object in any key order or a
 * four-element array of byte arrays. Byte arrays of any length are accepted, while any other
 * shape, number form or surrounding text is rejected. Parsing is checked as the inverse of
 * writing.
 */
#include "dormiq-core/keys/stored_keys.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

namespace dormiq {
namespace {

using tavrin::NodeKeys;

// Key lengths of 2, 1, 3 and 0 bytes show that neither writing nor parsing enforces 32-byte keys.
const NodeKeys kSmall{{1, 2}, {255}, {0, 0, 7}, {}};

TEST(StoredKeysText, IsCompactInFieldOrder) {
  EXPECT_EQ(write_stored_keys(kSmall),
            R"({"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7],"sign_public":[]})");

  NodeKeys full;
  for (auto* key : {&full.box_private, &full.box_public, &full.sign_private, &full.sign_public}) {
    key->resize(32);
    // The four fields start at 240, 180, 120 and 60. The uint8_t counter wraps, so box_private
    // runs 240 to 255 and then 0 to 15.
    std::iota(key->begin(), key->end(), static_cast<std::uint8_t>(240 - 60 * (key - &full.box_private)));
  }
  const std::string text = write_stored_keys(full);
  // The compact form contains no spaces, newlines or tabs anywhere.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"box_private":[240,241,)")) << text;
  EXPECT_EQ(parse_stored_keys(text), full);
}

TEST(StoredKeysText, ReadsObjectOrFourArrays) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<NodeKeys> keys;
  };
  const std::string object = R"({"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7],"sign_public":[]})";
  const std::optional<NodeKeys> none;
  const Case cases[] = {
      {"written form", object, kSmall},
      {"four arrays", "[[1,2],[255],[0,0,7],[]]", kSmall},
      {"keys in another order",
       R"({"sign_public":[],"sign_private":[0,0,7],"box_public":[255],"box_private":[1,2]})", kSmall},
      {"extra key of any value skipped",
       R"({"box_private":[1,2],"note":{"box_private":[9]},"box_public":[255],"sign_private":[0,0,7],"sign_public":[],"note":1})",
       kSmall},
      {"white space around", " \n" + object + "\t\r\n ", kSmall},
      {"sixteen-byte keys", R"([[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],[2],[3],[4]])",
       NodeKeys{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {2}, {3}, {4}}},
      {"empty object", "{}", none},
      {"one key missing", R"({"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7]})", none},
      {"a key twice", R"({"box_private":[1],"box_private":[1,2],"box_public":[255],"sign_private":[0,0,7],"sign_public":[]})",
       none},
      {"byte 256", "[[256],[],[],[]]", none},
      {"negative byte", "[[-1],[],[],[]]", none},
      {"fraction", "[[1.5],[],[],[]]", none},
      {"integral float", "[[255.0],[],[],[]]", none},
      {"exponent", "[[1e2],[],[],[]]", none},
      {"byte as text", R"([["1"],[],[],[]])", none},
      {"key as base64 text", R"({"box_private":"AQI=","box_public":[255],"sign_private":[0,0,7],"sign_public":[]})",
       none},
      {"three arrays", "[[1],[2],[3]]", none},
      {"five arrays", "[[1],[2],[3],[4],[5]]", none},
      {"trailing text", object + "x", none},
      {"two values", object + object, none},
      {"byte-order mark", "\xEF\xBB\xBF" + object, none},
      {"null", "null", none},
      {"empty", "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_stored_keys(c.text), c.keys);
  }
}

}  // namespace
}  // namespace dormiq
