#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/node_keys.h"

namespace dormiq {

// The stored form of the node keys, in the credential store and in the key file: one compact object,
// {"box_private":[..],"box_public":[..],"sign_private":[..],"sign_public":[..]}, bytes as decimal numbers.
[[nodiscard]] std::string write_stored_keys(const tavrin::NodeKeys& keys);

// Reads one JSON value with nothing but white space after it: an object holding each of the four keys exactly
// once (other keys skipped) or an array of exactly four byte arrays in field order. Byte arrays may have any length.
// No reason is given for a refusal: callers report "invalid stored keys".
[[nodiscard]] std::optional<tavrin::NodeKeys> parse_stored_keys(std::string_view text);

}  // namespace dormiq
