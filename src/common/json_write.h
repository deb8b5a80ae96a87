#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrin {

// The one JSON text writer of the shell: every reply and every JSON file goes through it, so number forms and
// escapes are the same everywhere. Output is compact (no white space, no line end).
//
// Objects are written in the order the value holds them: `nlohmann::json` keeps its keys sorted by byte order (the
// value form of the records), `nlohmann::ordered_json` keeps insertion order (the text form, members in field order).
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
[[nodiscard]] std::string write_json(const nlohmann::json& value);
[[nodiscard]] std::string write_json(const nlohmann::ordered_json& value);

// A JSON string literal, quotes included. Invalid UTF-8 is written as U+FFFD so the output always parses.
void append_json_string(std::string& out, std::string_view text);

// The shortest text that reads back to the same double: plain decimal for magnitudes in [1e-5, 1e16) with ".0"
// after an integral value, otherwise exponent form "1.5e-7" / "1e+16". NaN and the infinities give "null".
void append_json_double(std::string& out, double value);
[[nodiscard]] std::string format_json_double(double value);

// A floating JSON value; a NaN or an infinity becomes null, as the writers store it.
template <class Json>
Json json_float(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

}  // namespace tavrin
