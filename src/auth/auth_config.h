#pragma once

#include <string>
#include <string_view>

namespace tavrin::auth {

// Where sign-in and refresh go. Built afresh at each use from the environment and the built-in values.
struct AuthConfig {
  std::string domain;             // identity-provider tenant host
  std::string client_id;          // OAuth client at the identity provider
  std::string identity_url;       // identity-service base, joined with paths as is (no slash added or removed)
  std::string control_plane_url;  // control-plane base
  std::string scopes;

  bool operator==(const AuthConfig&) const = default;
};

inline constexpr std::string_view kDefaultAuthDomain = "tavrin-prod.auth0.com";
inline constexpr std::string_view kDefaultAuthClientId = "k3VqT9wZp2LmR7xNc4HsB8yJd6FgA1eU";
inline constexpr std::string_view kAuthScopes = "openid profile email offline_access";

// QZ_AUTH0_DOMAIN, QZ_AUTH0_CLIENT_ID and QZ_IDENTITY_URL are taken verbatim when set to valid UTF-8 (not
// trimmed; an empty value stays empty); otherwise the built-in values, and for the identity service the control
// plane's URL. Never fails.
[[nodiscard]] AuthConfig load_auth_config();

}  // namespace tavrin::auth
