#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth_config.h"

namespace tavrin::auth {

// Unpadded base64url (RFC 4648 section 5).
std::string base64url_unpadded(std::span<const uint8_t> bytes);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex; a space is %20, never "+".
std::string percent_encode(std::string_view value);

struct PkcePair {
  std::string code_verifier;
  std::string code_challenge;
};

// S256: the verifier is base64url of the 32 bytes; the challenge is base64url of SHA-256 over the verifier's text.
PkcePair make_pkce_pair(std::span<const uint8_t, 32> random);

// 32 bytes from the kernel's random source (getrandom), with no user-space generator in between.
std::array<uint8_t, 32> draw_random_32();

// The identity provider's authorize URL. An empty connection or hint is left out like an absent one.
std::string build_authorize_url(const AuthConfig& config, std::string_view redirect_uri,
                                std::string_view code_challenge, std::string_view state,
                                const std::optional<std::string>& connection,
                                const std::optional<std::string>& login_hint);

}  // namespace tavrin::auth
