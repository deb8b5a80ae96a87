#pragma once

#include <string>
#include <string_view>

namespace tavrin::auth {

// Which identity-provider tenant and client sign-in uses, and where the identity service and the control plane
// live. Built afresh for every use, so a changed environment or config file takes effect at the next sign-in.
struct AuthConfig {
  std::string domain;             // tenant host, no scheme: "https://{domain}/authorize", ".../oauth/token"
  std::string client_id;
  std::string identity_url;       // used exactly as held: "{identity_url}/v1/auth/..."
  std::string control_plane_url;
  std::string scopes;
};

inline constexpr std::string_view kDefaultAuthDomain = "login.pellisk-tvr.com";
inline constexpr std::string_view kDefaultAuthClientId = "Tv9kQ2mX7pLr4sWb8nZc3hJf6dYg1aEu";
inline constexpr std::string_view kAuthScopes = "openid profile email offline_access";

// QZ_AUTH0_DOMAIN, QZ_AUTH0_CLIENT_ID and QZ_IDENTITY_URL are taken verbatim when set to valid UTF-8 (not trimmed;
// empty stays empty); otherwise the built-in values, and the control plane's URL for the identity service.
AuthConfig load_auth_config();

}  // namespace tavrin::auth
