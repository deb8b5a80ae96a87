#pragma once

// Shared reading rules of the settings record tree. Records are read from an already parsed nlohmann::json value:
// its objects hold each key once (the parser keeps the last of a repeated key) and iterate in ascending byte order
// of the keys, which is the order in which members are read and so decides which of several bad members is
// reported. The error texts are part of the interface (the boot page shows them), so they are built here only.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavrin::records {

using Json = nlohmann::json;

// "null", "boolean `true`", "integer `-1`", "floating point `5.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const Json& value);

[[nodiscard]] std::string invalid_type(const Json& found, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Json& found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
// "unknown variant `gpu`, expected one of `none`, `amd`, ..."
[[nodiscard]] std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words);

// Value rules.
[[nodiscard]] Result<bool> read_bool(const Json& value);
[[nodiscard]] Result<std::string> read_string(const Json& value);
[[nodiscard]] Result<std::uint8_t> read_u8(const Json& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const Json& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& value);
[[nodiscard]] Result<double> read_f64(const Json& value);

// A word list: the bare word, or an object whose single member is the word holding null. Returns the word's index.
[[nodiscard]] Result<std::size_t> read_word(const Json& value, const std::vector<std::string_view>& words);

// null reads as absent; anything else by `reader`.
template <class Reader>
auto nullable(Reader reader) {
  using Inner = typename std::invoke_result_t<Reader, const Json&>::value_type;
  return [reader](const Json& value) -> Result<std::optional<Inner>> {
    if (value.is_null()) return std::optional<Inner>();
    return std::optional<Inner>(TRY(reader(value)));
  };
}

// A JSON array only; the first failing element ends the read.
template <class Reader>
auto list_of(Reader reader) {
  using Element = typename std::invoke_result_t<Reader, const Json&>::value_type;
  return [reader](const Json& value) -> Result<std::vector<Element>> {
    if (!value.is_array()) return error(invalid_type(value, "a sequence"));
    std::vector<Element> elements;
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(TRY(reader(element)));
    return elements;
  };
}

enum class FieldKind {
  required,   // keyed form: a missing member is an error; positional form: the array may not stop before it
  optional,   // keyed form: a missing member is absent; positional form: the array may not stop before it
  defaulted,  // a missing member or a missing trailing element takes the declared default
};

template <class Record>
struct Field {
  std::string_view key;
  FieldKind kind;
  std::function<Status(const Json&, Record&)> read;
  std::function<void(Record&)> settle;  // the value of a missing field (optional and defaulted fields)
};

template <class Record, class T, class Reader>
Field<Record> required_field(std::string_view key, T Record::*member, Reader reader) {
  return {key,
          FieldKind::required,
          [member, reader](const Json& value, Record& record) -> Status {
            record.*member = TRY(reader(value));
            return {};
          },
          {}};
}

// Optional without a declared default: null and a missing member are absent.
template <class Record, class T, class Reader>
Field<Record> optional_field(std::string_view key, std::optional<T> Record::*member, Reader reader) {
  auto read = nullable(reader);
  return {key, FieldKind::optional,
          [member, read](const Json& value, Record& record) -> Status {
            record.*member = TRY(read(value));
            return {};
          },
          [member](Record& record) { record.*member = std::nullopt; }};
}

// `make_default` runs afresh at each read that needs it.
template <class Record, class T, class Reader, class MakeDefault>
Field<Record> defaulted_field(std::string_view key, T Record::*member, Reader reader, MakeDefault make_default) {
  return {key, FieldKind::defaulted,
          [member, reader](const Json& value, Record& record) -> Status {
            record.*member = TRY(reader(value));
            return {};
          },
          [member, make_default](Record& record) { record.*member = make_default(); }};
}

// Reads a record in its keyed form (an object) or its positional form (an array); `fields` in field order.
template <class Record>
Result<Record> read_record(const Json& value, std::string_view name, const std::vector<Field<Record>>& fields) {
  Record record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        TRY_STATUS(fields[i].read(it.value(), record));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].kind == FieldKind::required) return error(missing_field(fields[i].key));
      fields[i].settle(record);
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        TRY_STATUS(fields[i].read(value[i], record));
      } else if (fields[i].kind == FieldKind::defaulted) {
        fields[i].settle(record);
      } else {
        std::string expected = "struct " + std::string(name) + " with " + std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
        return error(invalid_length(i, expected));
      }
    }
    if (value.size() > fields.size()) return error(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return error(invalid_type(value, "struct " + std::string(name)));
}

}  // namespace tavrin::records
