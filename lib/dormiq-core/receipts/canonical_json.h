#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dormiq {

// The one byte form that receipts and the node registration are hashed and signed over: compact JSON, members
// of every object in ascending byte order of their keys, strings escaped byte by byte (only the control bytes,
// the quote and the backslash), integers exact over 64 bits, a double always with a point or an exponent
// (fixed notation for exponents -5 to 15). The scalar forms are the shell's JSON writer's; this adds the key
// order and a walk without recursion, so no value is too deep to write.
[[nodiscard]] std::string write_canonical_object(const nlohmann::json& object);
[[nodiscard]] std::string write_canonical_value(const nlohmann::json& value);

// The prefix bytes followed directly by the canonical text of `value`; a value that is not an object counts as {}.
[[nodiscard]] std::string canonical_json_bytes(std::string_view prefix, const nlohmann::json& value);

}  // namespace dormiq
