#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::strict_json {
namespace {

// Keeps one whole value through a ValueBuilder: the smallest reader the kit allows.
class KeepValue final : public Reader {
 public:
  explicit KeepValue(size_t max_depth) : builder_(max_depth) {}
  bool on_scalar(Scalar& value) override { return step(builder_.scalar(value)); }
  bool on_start(nlohmann::json::value_t container) override { return step(builder_.start(container)); }
  bool on_key(std::string& key) override {
    builder_.key(key);
    return true;
  }
  bool on_end(nlohmann::json::value_t) override {
    builder_.end();
    return true;
  }
  std::optional<ReadFailure> failure() const override { return failure_; }
  nlohmann::json take() { return builder_.take(); }

 private:
  bool step(std::optional<ReadFailure> result) {
    if (!result) return true;
    failure_ = std::move(result);
    return false;
  }
  ValueBuilder builder_;
  std::optional<ReadFailure> failure_;
};

TEST(StrictJson, BuildsValuesWithoutRecursionUpToTheDepth) {
  const std::vector<std::string> texts = {R"({"a":[1,-2,1.5,"s",true,null,{"b":{}}],"c":18446744073709551615})",
                                          R"("x")", "0", "[]", R"([[["deep"]]])"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    KeepValue reader(4);
    ASSERT_EQ(read(text, reader), std::nullopt);
    EXPECT_EQ(reader.take(), nlohmann::json::parse(text));
  }
  KeepValue too_deep(4);
  auto failure = read("[[[[[]]]]]", too_deep);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, FailureClass::syntax);

  KeepValue repeated(3);  // a repeated key in a kept value: the later member stays, as in a JSON map
  ASSERT_EQ(read(R"({"k":1,"k":2})", repeated), std::nullopt);
  EXPECT_EQ(repeated.take(), nlohmann::json::parse(R"({"k":2})"));
}

TEST(StrictJson, FramingIsStrict) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" \r\n\t[1] \n", true},
      {"\xEF\xBB\xBF[1]", false},
      {"[1] x", false},
      {"[1][2]", false},
      {"", false},
      {"\v[1]", false},
      {"[1,]", false},
      {"/*c*/[1]", false},
      {"[\"\xFF\"]", false},
      {"[01]", false},
      {"NaN", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    KeepValue reader(8);
    auto failure = read(text, reader);
    EXPECT_EQ(!failure.has_value(), ok);
    if (failure) {
      EXPECT_EQ(failure->kind, FailureClass::syntax);
    }
  }
}

TEST(StrictJson, FieldTableAndIntegers) {
  static constexpr std::string_view kNames[] = {"a", "b", "c"};
  FieldTable table(kNames);
  EXPECT_EQ(table.find("b"), 1u);
  EXPECT_EQ(table.find("B"), std::nullopt);
  EXPECT_TRUE(table.mark(2));
  EXPECT_FALSE(table.mark(2));
  const size_t required[] = {2, 1, 0};
  EXPECT_EQ(table.first_missing(required), 1u);

  Scalar big;
  big.kind = Scalar::Kind::unsigned_integer;
  big.unsigned_integer = 9223372036854775808u;
  EXPECT_EQ(to_int64(big), std::nullopt);
  big.unsigned_integer = 2147483647;
  EXPECT_EQ(to_int32(big), 2147483647);
  Scalar negative;
  negative.kind = Scalar::Kind::integer;
  negative.integer = -2147483649;
  EXPECT_EQ(to_int32(negative), std::nullopt);
  EXPECT_EQ(to_int64(negative), -2147483649);
  Scalar fraction;
  fraction.kind = Scalar::Kind::floating;
  fraction.floating = 1.0;
  EXPECT_EQ(to_int64(fraction), std::nullopt);
}

}  // namespace
}  // namespace tavrin::strict_json
