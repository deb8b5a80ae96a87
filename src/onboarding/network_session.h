#pragma once

#include <functional>

#include "auth/refresh.h"

namespace tavrin {

// The stored-session refresh of the join flow. It runs only after the control plane has refused the identity
// token, so the token's own expiry no longer matters: the refresh always asks the identity service, where the
// due test would otherwise hand back the very token that was just refused.
[[nodiscard]] std::function<Result<auth::RiraveSession>(const auth::AuthConfig&)> refresh_even_if_not_due(
    auth::RefreshServices services);

}  // namespace tavrin
