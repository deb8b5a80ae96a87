#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dormiq {

// A record read failure with the reader's message.
struct ReadError {
  std::string message;
};

struct RecordShape;

// A field whose value is itself a record (in either form).
struct NestedRecord {
  size_t field;
  const RecordShape* shape;
};

// The field names of a record, in declaration order: they are the keys that may not repeat, and the array form's
// positions.
struct RecordShape {
  std::span<const std::string_view> fields;
  std::span<const NestedRecord> nested = {};
};

// One JSON value and nothing but white space after it, read as the record `shape`: a key that names a field of the
// record it is in is refused when it comes a second time; any other key is dropped with its value (whatever it
// holds, each time it comes), so the value returned holds only fields. Throws ReadError.
[[nodiscard]] nlohmann::json parse_refusing_repeats(std::string_view body, const RecordShape& shape);

// "a string", "a map", ... for type errors.
[[nodiscard]] std::string json_kind_name(const nlohmann::json& value);
[[noreturn]] void throw_wrong_type(const nlohmann::json& value, std::string_view expected);

}  // namespace dormiq
