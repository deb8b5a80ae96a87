#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dormiq {

// A record read failure with the reader's message.
struct ReadError {
  std::string message;
};

// One JSON value and nothing but white space after it; a key repeated within one object is refused as soon as it
// is met. Throws ReadError.
[[nodiscard]] nlohmann::json parse_refusing_repeats(std::string_view body);

// "a string", "a map", ... for type errors.
[[nodiscard]] std::string json_kind_name(const nlohmann::json& value);
[[noreturn]] void throw_wrong_type(const nlohmann::json& value, std::string_view expected);

}  // namespace dormiq
