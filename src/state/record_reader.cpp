/*
 * Builds the record reader's error texts and the value rules that read plain JSON values. Each
 * reader first checks the value's JSON type and returns a Result whose error text comes from
 * invalid_type, invalid_value or their siblings, so every failure is phrased here. describe_value
 * names the value found, and read_word turns a word, or a single-member object, into an index into
 * the caller's word list.
 */
#include "state/record_reader.h"

#include <cmath>

#include "common/json_write.h"

namespace tavrin::records {
namespace {

// A string as it is quoted in an error text: in quotation marks, with quotes, backslashes and control characters
// escaped so that a stray line end cannot break the message apart.
std::string quote_for_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// NaN and infinities are named here, so format_json_double only ever receives finite values.
std::string describe_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_json_double(value);
}

template <class Unsigned>
Result<Unsigned> read_unsigned(const Json& value, std::string_view expected) {
  // The parser keeps a non-negative integer as number_unsigned and a negative one as
  // number_integer, so both cases are checked against the target's maximum.
  constexpr auto kMax = std::numeric_limits<Unsigned>::max();
  switch (value.type()) {
    case nlohmann::detail::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // A number too large for the target is an invalid value, not an invalid type: 300 read as u8
      // gives "invalid value: integer `300`, expected u8".
      if (number > kMax) return error(invalid_value(value, expected));
      return static_cast<Unsigned>(number);
    }
    case nlohmann::detail::value_t::number_integer: {
      auto number = value.get<std::int64_t>();
      // A negative number fails before the cast, so -1 read as u32 gives an invalid value rather
      // than wrapping to 4294967295.
      if (number < 0 || static_cast<std::uint64_t>(number) > kMax) return error(invalid_value(value, expected));
      return static_cast<Unsigned>(number);
    }
    default:
      // Floats included: a number written with a fraction or exponent, or too large for 64 bits, is no integer.
      return error(invalid_type(value, expected));
  }
}

}  // namespace

std::string describe_value(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return "null";
    case value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case value_t::number_float:
      return "floating point `" + describe_double(value.get<double>()) + "`";
    case value_t::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case value_t::binary:
      return "byte array";
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The word list is phrased by its count: none gives "there are no variants", one gives "expected
// `a`", two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  std::string text = "unknown variant `" + std::string(word) + "`, ";
  if (words.empty()) return text + "there are no variants";
  text += "expected ";
  if (words.size() == 1) return text + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return text + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  text += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(words[i]) + "`";
  }
  return text;
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return error(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::uint8_t> read_u8(const Json& value) { return read_unsigned<std::uint8_t>(value, "u8"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

// Any JSON number is accepted, integers included, so 5 reads as 5.0; a string such as "5" is
// refused.
Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return error(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::size_t> read_word(const Json& value, const std::vector<std::string_view>& words) {
  auto index_of = [&](std::string_view word) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return error(unknown_variant(word, words));
  };
  // A bare string is compared byte for byte, so "t1" does not match "T1".
  if (value.is_string()) return index_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // An object with zero or several members is refused before any key is looked up: {} gives
    // "invalid value: map, expected map with a single key".
    if (value.size() != 1) return error(invalid_value(value, "map with a single key"));
    auto member = value.begin();
    // An unknown key fails here with the unknown-variant error, before its value is checked.
    auto index = TRY(index_of(member.key()));
    // A word carries no data: the one member's value must be null.
    if (!member.value().is_null()) return error(invalid_type(member.value(), "unit"));
    return index;
  }
  return error(invalid_type(value, "string or map"));
}

}  // namespace tavrin::records
