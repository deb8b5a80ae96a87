/*
 * Tests how a request's JSON is read into GenerationOptions, the canonical echo of the applied
 * options, and the check against model limits. parse wraps parse_generation_options over
 * json::parse, so each case starts from raw text. The echo is matched by substring, so one row
 * pins one field. The limit check looks at the fields in a fixed order and reports the first
 * breach as a code and a message.
 */
#include "dormiq-core/agent/generation_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dormiq-core/receipts/canonical_json.h"

namespace dormiq {
namespace {

using nlohmann::json;

GenerationOptions parse(const std::string& input) { return parse_generation_options(json::parse(input)); }

TEST(GenerationOptions, DefaultsAndTheirEcho) {
  // With only a prompt, every field keeps its default. The unset sampling fields are left out of
  // the echo, whose keys come in sorted order.
  const GenerationOptions options = parse(R"({"prompt":"hi"})");
  EXPECT_EQ(options.num_ctx, 4096);
  EXPECT_EQ(options.num_predict, 512);
  EXPECT_TRUE(options.stop.empty());
  EXPECT_EQ(options.schema_size, 0);
  EXPECT_EQ(options.keep_alive, "30m");
  EXPECT_FALSE(options.seed || options.temperature || options.top_p || options.top_k);
  ASSERT_TRUE(check_option_limits(options, OptionLimits{}).has_value());
  EXPECT_EQ(write_canonical_value(applied_options_json(options)),
            R"({"keep_alive":"30m","num_ctx":4096,"num_predict":512,"schema_size":0,"stop":[]})");
}

TEST(GenerationOptions, ReadingRules) {
  struct Case {
    std::string input;
    std::string echo;  // canonical text of the echo
  };
  // These rows show the reading rules. When "options" is an object holding the key, its value is
  // used even if it is null or a float; such a value then falls back to the default, not to the
  // top-level value. A non-object "options" is ignored. Integer fields refuse floats and strings.
  // stop keeps string entries, duplicates included, and drops the rest. Floats narrow to float, so
  // 0.7 echoes as 0.699999988079071, and an infinite top_p echoes as 0.
  const std::vector<Case> cases = {
      {R"({"options":{"num_ctx":2048.0}})", R"("num_ctx":4096)"},
      {R"({"num_ctx":1024})", R"("num_ctx":1024)"},
      {R"({"options":{},"num_ctx":1024})", R"("num_ctx":1024)"},
      {R"({"options":{"num_ctx":null},"num_ctx":1024})", R"("num_ctx":4096)"},
      {R"({"options":"not an object","num_ctx":1024})", R"("num_ctx":1024)"},
      {R"({"num_ctx":-5})", R"("num_ctx":-5)"},
      {R"({"num_ctx":4294971392})", R"("num_ctx":4096)"},  // 2^32 + 4096: low 32 bits
      {R"({"num_ctx":9223372036854775808})", R"("num_ctx":4096)"},
      {R"({"num_ctx":"2048"})", R"("num_ctx":4096)"},
      {R"({"schema_size":70000})", R"("schema_size":0)"},  // top level never read
      {R"({"options":{"schema_size":100}})", R"("schema_size":100)"},
      {R"({"stop":["a",1,"a",null,"b"]})", R"("stop":["a","a","b"])"},
      {R"({"stop":"a"})", R"("stop":[])"},
      {R"({"top_k":-1})", R"("schema_size":0,"stop":[]})"},
      {R"({"top_k":40.0})", R"("schema_size":0,"stop":[]})"},
      {R"({"top_k":40})", R"("top_k":40)"},
      {R"({"top_k":4294967337})", R"("top_k":41)"},
      {R"({"seed":18446744073709551615})", R"("schema_size":0,"stop":[]})"},
      {R"({"seed":-1})", R"("seed":-1)"},
      {R"({"seed":1.5})", R"("schema_size":0,"stop":[]})"},
      {R"({"temperature":0.7})", R"("temperature":0.699999988079071)"},
      {R"({"temperature":1})", R"("temperature":1.0)"},
      {R"({"top_p":1e39})", R"("top_p":0)"},
      {R"({"temperature":"hot"})", R"("schema_size":0,"stop":[]})"},
      {R"({"keep_alive":5})", R"("keep_alive":"30m")"},
      {R"({"keep_alive":""})", R"("keep_alive":"")"},
      {R"({"options":{"keep_alive":"1h"},"keep_alive":"2h"})", R"("keep_alive":"1h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Only the canonical echo is compared, so each row checks what was applied, not how the
    // request spelled it.
    const std::string echo = write_canonical_value(applied_options_json(parse(c.input)));
    EXPECT_NE(echo.find(c.echo), std::string::npos) << echo;
  }
  // A negative top_k and a seed beyond the signed 64-bit range leave the field unset instead of
  // wrapping. By contrast, top_k 4294967337 keeps its low 32 bits and reads as 41.
  EXPECT_FALSE(parse(R"({"top_k":-1})").top_k.has_value());
  EXPECT_FALSE(parse(R"({"seed":18446744073709551615})").seed.has_value());
  // A float too large for float becomes infinity rather than being refused.
  EXPECT_TRUE(std::isinf(*parse(R"({"temperature":1e39})").temperature));
}

TEST(GenerationOptions, LimitsInOrder) {
  struct Case {
    std::string input;
    std::string code;  // empty: passes
    std::string message;
  };
  // The default limits, read from the messages, are num_ctx 8192, num_predict 4096, 8 stop strings
  // and schema_size 65536, each inclusive. Non-string stop entries are dropped before counting, so
  // 8 strings plus 3 numbers pass. When several limits break, num_ctx is reported first. A
  // negative num_ctx passes because the comparison is signed.
  const std::vector<Case> cases = {
      {R"({"num_ctx":8192})", "", ""},
      {R"({"num_ctx":8193})", "num_ctx_exceeds_limit", "num_ctx 8193 exceeds model limit 8192"},
      {R"({"num_predict":4097})", "num_predict_exceeds_limit", "num_predict 4097 exceeds model limit 4096"},
      {R"({"stop":["1","2","3","4","5","6","7","8","9"]})", "stop_count_exceeds_limit", "stop count 9 exceeds limit 8"},
      {R"({"stop":["1","2","3","4","5","6","7","8",1,2,3]})", "", ""},
      {R"({"options":{"schema_size":70000}})", "schema_size_exceeds_limit", "schema_size 70000 exceeds limit 65536"},
      {R"({"options":{"schema_size":65536}})", "", ""},
      {R"({"num_ctx":9000,"stop":["1","2","3","4","5","6","7","8","9"]})", "num_ctx_exceeds_limit",
       "num_ctx 9000 exceeds model limit 8192"},
      {R"({"num_ctx":-5})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const GenerationOptions options = parse(c.input);
    auto checked = check_option_limits(options, OptionLimits{});
    if (c.code.empty()) {
      ASSERT_TRUE(checked.has_value());
      // On success the returned options echo exactly like the input, so the check changes nothing.
      EXPECT_EQ(applied_options_json(*checked), applied_options_json(options));
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), (OptionLimitError{c.code, c.message}));
    }
  }
  // A negative value is written with its sign.
  GenerationOptions negative;
  negative.num_predict = -7;
  // The second limit is num_predict's, set to -8 so that -7 exceeds it in a signed comparison.
  auto refused = check_option_limits(negative, OptionLimits{8192, -8, 8, 65536});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "num_predict -7 exceeds model limit -8");
}

}  // namespace
}  // namespace dormiq
