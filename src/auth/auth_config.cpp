/*
 * Builds the sign-in configuration from environment variables, falling back to built-in values and
 * to the control plane's URL.
 */
#include "auth/auth_config.h"

#include <cstdlib>
#include <optional>

#include "common/text.h"
#include "locations/locations.h"

namespace tavrin::auth {
namespace {

std::optional<std::string> verbatim_env(const char* name) {
  const char* raw = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both count as absent, while an empty value
  // is kept as it is.
  if (!raw || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

AuthConfig load_auth_config() {
  AuthConfig config;
  config.domain = verbatim_env("QZ_AUTH0_DOMAIN").value_or(std::string(kDefaultAuthDomain));
  config.client_id = verbatim_env("QZ_AUTH0_CLIENT_ID").value_or(std::string(kDefaultAuthClientId));
  // Each control_plane_url call reads its sources again, as a separate read of the configuration.
  if (auto identity = verbatim_env("QZ_IDENTITY_URL")) {
    config.identity_url = std::move(*identity);
  } else {
    config.identity_url = control_plane_url();
  }
  config.control_plane_url = control_plane_url();
  config.scopes = std::string(kAuthScopes);
  return config;
}

}  // namespace tavrin::auth
