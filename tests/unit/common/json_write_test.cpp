#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(JsonWriteDouble, ShortestFormWithPointAndExponentRules) {
  struct Case {
    double value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {16.0, "16.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},  // smallest magnitude still written plainly
      {0.000123, "0.000123"},
      {9.999e-6, "9.999e-6"},  // just below 1e-5: exponent form
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16
      {1e16, "1e+16"},
      {1.2345678901234567e16, "1.2345678901234568e+16"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53+1 has no double; it rounds to 2^53
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_json_double(c.value), c.text);
    EXPECT_EQ(write_json(json_float<nlohmann::json>(c.value)), c.text);
  }
}

// Every finite double must come back bit for bit, through the C library and through the parser the shell uses.
TEST(JsonWriteDouble, ReadsBackToTheSameDouble) {
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string text = format_json_double(value);
    SCOPED_TRACE(text);
    double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0);
    auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_number_float());
    ASSERT_EQ(parsed.get<double>(), value);
  }
}

TEST(JsonWriteNumbers, IntegersInPlainDigitsAndNonFiniteValuesAsNull) {
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nlohmann::json(std::uint64_t{9007199254740993}), "9007199254740993"},  // integers keep every digit
      {nlohmann::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {nlohmann::json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {nlohmann::json(std::int64_t{0}), "0"},
      {nlohmann::json(16.0), "16.0"},  // a float stays a float
      {json_float<nlohmann::json>(std::nan("")), "null"},
      {nlohmann::json(std::numeric_limits<double>::infinity()), "null"},  // even when stored raw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_json(c.value), c.text);
  }
  EXPECT_TRUE(json_float<nlohmann::json>(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonWriteString, EscapesOnlyWhatTheStandardRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},                   // DEL is not a control character here
      {"a/b</script>", R"("a/b</script>")"},  // the solidus is never escaped
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // line separator goes out as its bytes
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},  // invalid UTF-8 becomes U+FFFD so the text stays JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(write_json(nlohmann::json(c.text)), c.json);
  }
}

TEST(JsonWrite, CompactWithSortedOrInsertionOrderedMembers) {
  nlohmann::json sorted = nlohmann::json::object();
  sorted["b"] = nlohmann::json::array({true, nullptr, "x", 1.5, -3});
  sorted["a"] = nlohmann::json::object();
  sorted["B"] = nlohmann::json::array();
  sorted["\xC3\xA9"] = 1;  // byte order puts non-ASCII keys last
  EXPECT_EQ(write_json(sorted), "{\"B\":[],\"a\":{},\"b\":[true,null,\"x\",1.5,-3],\"\xC3\xA9\":1}");

  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["zeta"] = 0.0;
  ordered["alpha"] = nlohmann::ordered_json::object();
  ordered["alpha"]["y"] = false;
  ordered["alpha"]["x"] = "\n";
  EXPECT_EQ(write_json(ordered), R"({"zeta":0.0,"alpha":{"y":false,"x":"\n"}})");

  std::string out = "prefix:";
  append_json(out, ordered["alpha"]);
  EXPECT_EQ(out, R"(prefix:{"y":false,"x":"\n"})");
}

}  // namespace
}  // namespace tavrin
