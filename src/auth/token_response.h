#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin::auth {

// The identity provider's answer to the code exchange. Only `id_token` is used; the others are read so that a
// mistyped value is still refused.
struct TokenResponse {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;
};

// One JSON value, an object (keys in any order, unknown keys skipped, no key of the four twice, null as absent)
// or an array in field order with one to four elements. The error text names "struct TokenResponse".
[[nodiscard]] Result<TokenResponse> read_token_response(std::string_view body);

}  // namespace tavrin::auth
