#include "common/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace tavrin {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRead, GivesWhatTheLibraryParserGivesForOrdinaryTexts) {
  for (const char* text : {"null", "true", "-12", "18446744073709551615", "1.5e-7", "\"a\\u00e9\\n\"", "[]", "{}",
                           R"({"b":[1,{"c":null,"d":[true,false]}],"a":"x","e":{}})", " [ 1 , 2 ] \n"}) {
    SCOPED_TRACE(text);
    auto read = read_json(text);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, json::parse(text));
  }
}

TEST(JsonRead, SyntaxErrorsCarryTheParsersOwnMessage) {
  for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] x", "\"\xff\"", "{\"a\":1,}", "nul"}) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const json accepted = json::parse(text);
      ADD_FAILURE() << "the library accepted it: " << accepted;
    } catch (const json::parse_error& e) {
      expected = e.what();
    }
    EXPECT_THAT(read_json(text), ErrorIs(expected));
  }
}

TEST(JsonRead, NestingIsLimited) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string deepest_object = [] {
    std::string text;
    for (int i = 0; i < 127; ++i) text += "{\"k\":";
    text += "[1]";
    for (int i = 0; i < 127; ++i) text += "}";
    return text;
  }();
  const std::vector<Case> cases = {
      {"128 arrays", nested_arrays(128), true},
      {"129 arrays", nested_arrays(129), false},
      {"127 objects around an array", deepest_object, true},
      {"one level more inside an object", "{\"a\":" + nested_arrays(128) + "}", false},
      {"deep then shallow siblings", "[" + nested_arrays(127) + ",[]," + nested_arrays(127) + "]", true},
      {"a million levels", nested_arrays(1'000'000), false},
      {"a million levels, never closed", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json(c.text);
    if (c.accepted) {
      EXPECT_THAT(read, IsOk());
    } else {
      EXPECT_THAT(read, ErrorIs("JSON nesting deeper than 128 levels"));
    }
  }
  EXPECT_THAT(read_json(nested_arrays(3), {.max_depth = 2}), ErrorIs("JSON nesting deeper than 2 levels"));
}

TEST(JsonRead, TextsOverTheSizeLimitAreRefusedBeforeParsing) {
  EXPECT_THAT(read_json("[1,2]", {.max_bytes = 5}), IsOk());
  EXPECT_THAT(read_json("[1,22]", {.max_bytes = 5}), ErrorIs("JSON text longer than 5 bytes"));
}

TEST(JsonRead, RepeatedTopLevelKeysAreListedAndTheLastValueKept) {
  auto read = read_json_document(R"({"a":1,"b":{"c":1,"c":2},"a":2,"d":[{"e":1,"e":2}],"a":3})");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->value, json::parse(R"({"a":3,"b":{"c":2},"d":[{"e":2}]})"));
  EXPECT_EQ(read->repeated_top_level_keys, (std::vector<std::string>{"a", "a"}));
  auto plain = read_json_document(R"({"a":1,"b":{"a":2}})");
  ASSERT_THAT(plain, IsOk());
  EXPECT_TRUE(plain->repeated_top_level_keys.empty());
}

}  // namespace
}  // namespace tavrin
