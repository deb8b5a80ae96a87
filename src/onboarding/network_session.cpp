#include "onboarding/network_session.h"

#include <limits>

namespace tavrin {

std::function<Result<auth::RiraveSession>(const auth::AuthConfig&)> refresh_even_if_not_due(
    auth::RefreshServices services) {
  // A clock at the end of time: every expiry lies behind it.
  services.now_seconds = [] { return std::numeric_limits<int64_t>::max(); };
  return [services = std::move(services)](const auth::AuthConfig& config) {
    return auth::refresh_stored_session(config, services);
  };
}

}  // namespace tavrin
