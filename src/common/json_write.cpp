/*
 * Serialises nlohmann values to compact JSON text by hand, so string escapes and number forms
 * follow this file's rules. append_value walks a value recursively. It hands strings to
 * append_json_string, which first replaces invalid UTF-8 via utf8_lossy and then escapes only the
 * quote, the backslash and C0 controls. It hands doubles to append_json_double, which rearranges
 * the shortest scientific digits from to_chars into plain or exponent layout. The public append
 * and write pairs for json and ordered_json share the one template, so key order is whatever the
 * value type iterates.
 */
#include "common/json_write.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "common/text.h"

namespace tavrin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_valid_utf8(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          // DEL, the solidus and every non-ASCII byte go out as they are.
          out += ch;
        }
    }
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // 24 chars hold any 64-bit integer with its sign (at most 20 characters), so to_chars cannot run
  // out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

template <class Json>
void append_value(std::string& out, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    // A discarded value is written as null, so the output stays valid JSON.
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      append_json_double(out, value.template get<double>());
      return;
    case value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case value_t::binary: {
      // Not produced by our records; written as the array of byte values that a byte sequence uses.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      // An iterator loop is used because it.key() is needed alongside the value; a range-for over
      // an object yields only the values.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text)) {
    append_escaped_valid_utf8(out, text);
  } else {
    append_escaped_valid_utf8(out, utf8_lossy(text));
  }
  out += '"';
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07"; the layout is then ours.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the scientific form into its digits without the point and its power of ten:
  // "1.2345e+02" gives digits "12345" and exponent 2, so the value is 1.2345 times 10 to the 2.
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  int digit_count = static_cast<int>(digits.size());

  // The exponent alone picks the layout, since the mantissa lies in [1, 10): plain decimal for
  // magnitudes from 1e-5 up to below 1e16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // Integral values are padded with zeros: 100 has digits "1" and exponent 2, giving "1" +
      // "00" + ".0" = "100.0". Otherwise the point goes after exponent+1 digits: 123.45 gives
      // "123" + "." + "45".
      if (digit_count <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - digit_count), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exponent + 1));
      }
    } else {
      // Small magnitudes: 0.00012 has digits "12" and exponent -4, giving "0." + "000" + "12".
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form with an explicit sign and no padding: 1.5e-7 (to_chars "1.5e-07") becomes
  // "1.5e-7", and 1e16 becomes "1e+16".
  out += digits[0];
  if (digit_count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  append_integer(out, exponent < 0 ? -exponent : exponent);
}

std::string format_json_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

std::string write_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tavrin
