#include "dormiq-core/quarn/strict_value.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace dormiq {

using nlohmann::json;

json parse_refusing_repeats(std::string_view body) {
  std::vector<std::set<std::string>> open;
  auto callback = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second)
          throw ReadError{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(body.begin(), body.end(), callback);
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond a double's range ("1E2000") is an out_of_range error.
    throw ReadError{e.what()};
  }
}

std::string json_kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "a sequence";
    case json::value_t::object:
      return "a map";
    default:
      return "a number";
  }
}

void throw_wrong_type(const json& value, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", json_kind_name(value), expected)};
}

}  // namespace dormiq
