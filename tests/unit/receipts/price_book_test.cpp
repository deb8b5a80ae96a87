/*
 * Checks the pricing helpers behind a receipt. Model names map to a price class, and prompts and
 * replies map to token counts. A class and its token counts give a cost in cents, which converts
 * to currency units. The millisecond time text is pinned too.
 */
#include "dormiq-core/receipts/price_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace dormiq {
namespace {

TEST(ModelClass, NeedleOrderDecidesAfterLowerCasing) {
  // Names are lower-cased first, and then the needles are tried in a fixed order, not by where
  // they appear: 70b beats 7b in x-7b-70b, and 8b beats 7b in x-8b-7b. Substrings count, so 27b
  // and 8x7b match 7b, while names with no needle, such as 72b or 405b, fall to 8b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Llama3:70B", "70b"},
      {"llama3.2", "8b"},
      {"qwen2.5:72b", "8b"},
      {"llama3.1:405b", "8b"},
      {"phi4:14b", "8b"},
      {"granite4.1:30b", "8b"},
      {"mistral-nemo:12b", "8b"},
      {"llama3.2:3b", "8b"},
      {"gemma2:27b", "7b"},
      {"mixtral:8x7b", "7b"},
      {"x-7b-70b", "70b"},
      {"x-8b-7b", "8b"},
      {"", "8b"},
      {"qwen2.5:32B", "32b"},
      {"x-13b", "13b"},
      {"\xC4\xB0"
       "13B",
       "13b"},  // a capital dotted I before the needle does not hide it
  };
  // A NUL inside the name hides nothing behind it.
  EXPECT_EQ(model_class_for(std::string("x\0" "70B", 5)), "70b");
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(model_class_for(name), expected);
  }
}

TEST(CountWords, UnicodeWhiteSpaceSeparates) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {" \t\n ", 0},
      {"  a\tb\n", 2},
      {"a\xC2\xA0"
       "b",
       2},  // U+00A0
      {"a\xE3\x80\x80"
       "b",
       2},  // U+3000
      {"a\xE2\x80\x8B"
       "b",
       1},  // U+200B is not white space
      {"a\xEF\xBB\xBF"
       "b",
       1},  // nor is U+FEFF
      {"a\xC2\x85"
       "b\xE1\x9A\x80"
       "c\xE2\x80\xAF"
       "d",
       4},  // U+0085, U+1680, U+202F
      {"one two  three ", 3},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_words(text), words);
  }
}

TEST(PriceBook, CentsPerClassRoundedHalfAwayAtLeastOne) {
  struct Case {
    std::string model_class;
    int32_t input;
    int32_t output;
    int32_t cents;
  };
  // For 7b, 1000 + 24500 tokens cost exactly 2.5 cents, which rounds away from zero to 3. Unknown
  // and upper-case classes get the 8b price. Zero and negative counts still cost the 1-cent
  // minimum. Two int32 maxima give 4509716 cents, so the token counts are not added in 32 bits,
  // where the sum would wrap.
  const std::vector<Case> cases = {
      {"7b", 1000, 24500, 3},  // exactly 2.5
      {"8b", 1000, 1000, 1},   // 0.24 rounds to 0, raised to 1
      {"70b", 10000, 10000, 21},
      {"cpu", 100000, 100000, 6},
      {"13b", 100000, 50000, 24},
      {"32b", 100000, 100000, 90},
      {"7B", 100000, 100000, 24},  // case-sensitive: the 8b row
      {"70B", 100000, 100000, 24},
      {"unknown", 100000, 100000, 24},
      {"7b", 0, 0, 1},
      {"70b", -100000, -100000, 1},
      {"70b", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 4509716},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_class + " " + std::to_string(c.input) + " " + std::to_string(c.output));
    EXPECT_EQ(price_job_cents(c.model_class, c.input, c.output), c.cents);
  }
}

TEST(PriceBook, CostInCurrencyUnits) {
  // Exact equality with these decimal literals needs each result to be the double nearest to cents
  // / 100.
  EXPECT_EQ(cost_from_cents(3), 0.03);
  EXPECT_EQ(cost_from_cents(21), 0.21);
  EXPECT_EQ(cost_from_cents(100), 1.0);
  EXPECT_EQ(cost_from_cents(1), 0.01);
}

TEST(TokenCounts, PromptAndReplyCounts) {
  // An empty prompt still counts as one token; otherwise the count follows the word count, 3 for
  // three words.
  EXPECT_EQ(input_tokens_for_prompt(""), 1);
  EXPECT_EQ(input_tokens_for_prompt("hello big world"), 3);

  // Only a JSON integer is read: 42.0 and 4e1 parse as floating point and fall back to 1, as
  // strings, a missing member and a non-object do.
  const std::vector<std::pair<std::string, int32_t>> replies = {
      {R"({"eval_count":42})", 42},
      {R"({"eval_count":0})", 0},
      {R"({"eval_count":2147483647})", 2147483647},
      // Outside 0..2^31-1 the count is taken as absent, never wrapped or negative.
      {R"({"eval_count":2147483648})", 1},
      {R"({"eval_count":4294967338})", 1},
      {R"({"eval_count":-5})", 1},
      {R"({"eval_count":18446744073709551615})", 1},
      {R"({"eval_count":42.0})", 1},
      {R"({"eval_count":4e1})", 1},
      {R"({"eval_count":"42"})", 1},
      {R"({})", 1},
      {R"([42])", 1},
  };
  for (const auto& [reply, tokens] : replies) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(output_tokens_from_reply(nlohmann::json::parse(reply)), tokens);
  }
}

TEST(TimeText, MillisecondsTruncated) {
  using namespace std::chrono;
  const sys_time<seconds> base = sys_days{2026y / 6 / 1} + 8h + 5min + 9s;
  EXPECT_EQ(rfc3339_millis_at(base + milliseconds(42)), "2026-06-01T08:05:09.042Z");
  EXPECT_EQ(rfc3339_millis_at(base + milliseconds(5)), "2026-06-01T08:05:09.005Z");
  // 999900 µs is 999.9 ms, written as .999, so the fraction is cut, not rounded.
  EXPECT_EQ(rfc3339_millis_at(base + microseconds(999900)), "2026-06-01T08:05:09.999Z");
  const std::string now = now_rfc3339_millis();
  // The 24 characters are the date, T, the time to seconds, a dot, three digits and Z.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace dormiq
