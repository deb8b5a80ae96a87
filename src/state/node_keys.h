#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrin {

// This machine's two key pairs for the network (X25519 for sealed boxes, Ed25519 for signatures). Secure storage
// makes and hands them out; no key length is checked here, the operations that use a key check it. Never log them.
struct NodeKeys {
  std::vector<std::uint8_t> box_private;
  std::vector<std::uint8_t> box_public;
  std::vector<std::uint8_t> sign_private;
  std::vector<std::uint8_t> sign_public;

  bool operator==(const NodeKeys&) const = default;
};

// Each key is a JSON array of byte values; a string (Base64, hex or otherwise) is no key.
[[nodiscard]] Result<NodeKeys> node_keys_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json node_keys_to_value(const NodeKeys& keys);
void node_keys_to_text(const NodeKeys& keys, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const NodeKeys& keys);

}  // namespace tavrin
