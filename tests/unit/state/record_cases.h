#pragma once

// Shared shape of the record tables: a JSON input and either the record it reads as or the exact error text.

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavrin::testing {

template <class Record>
struct ReadCase {
  std::string name;
  nlohmann::json input;
  Result<Record> expected;
};

// `read` gives Result<Record>; `to_text(record, out)` prints a record for failure messages.
template <class Record, class Read, class ToText>
void check_read_cases(const std::vector<ReadCase<Record>>& cases, Read read, ToText to_text) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input.dump());
    Result<Record> got = read(c.input);
    if (!c.expected) {
      if (got) {
        std::string text;
        to_text(*got, text);
        ADD_FAILURE() << "read " << text << ", expected the error: " << c.expected.error();
      } else {
        EXPECT_EQ(got.error(), c.expected.error());
      }
      continue;
    }
    if (!got) {
      ADD_FAILURE() << "error: " << got.error();
      continue;
    }
    std::string got_text;
    std::string want_text;
    to_text(*got, got_text);
    to_text(*c.expected, want_text);
    EXPECT_TRUE(*got == *c.expected) << "got  " << got_text << "\nwant " << want_text;
  }
}

// Parsed by the same parser the shell uses (a repeated key keeps its last value).
inline nlohmann::json json_of(std::string_view text) { return nlohmann::json::parse(text); }

inline std::unexpected<std::string> fails(std::string text) { return std::unexpected(std::move(text)); }

inline nlohmann::json with(nlohmann::json base, const std::string& key, nlohmann::json value) {
  base[key] = std::move(value);
  return base;
}

inline nlohmann::json without(nlohmann::json base, std::initializer_list<std::string> keys) {
  for (const auto& key : keys) base.erase(key);
  return base;
}

// The keys of an object in the order the value holds them.
template <class Json>
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace tavrin::testing
