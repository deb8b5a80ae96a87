#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/auth_config.h"
#include "auth/session.h"
#include "auth/token_response.h"
#include "common/http_client.h"
#include "common/result.h"
#include "platform/tcp.h"

namespace tavrin::auth {

inline constexpr std::array<uint16_t, 3> kLoginPorts = {8902, 8903, 8904};
// How long the browser has to come back to the loopback port.
inline constexpr std::chrono::milliseconds kLoginDeadline = std::chrono::seconds(300);
// How long a launcher may take to fail before it counts as started.
inline constexpr std::chrono::milliseconds kLauncherGrace = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kIdentityRequestTimeout = std::chrono::seconds(10);

// The first of the login ports that binds on 127.0.0.1; the listener knows its port.
[[nodiscard]] Result<platform::TcpListener> bind_login_listener();

// The authorization code traded at "https://{domain}/oauth/token" for the provider's tokens.
[[nodiscard]] Result<TokenResponse> exchange_code_for_tokens(const http::HttpClient& http, const AuthConfig& config,
                                                             const std::string& code,
                                                             const std::string& redirect_uri,
                                                             const std::string& code_verifier);

// The ID token traded at "{identity_url}/v1/auth/federated" for a signed-in session.
[[nodiscard]] Result<RiraveSession> federated_login(const http::HttpClient& http, const AuthConfig& config,
                                                    const std::string& id_token);

// What a sign-in reaches besides its arguments.
struct SocialLoginServices {
  const http::HttpClient* http = nullptr;
  const SessionStore* sessions = nullptr;
  // Opens the URL in the user's browser; an error text when it cannot.
  std::function<Status(const std::string& url)> open_browser;
  std::chrono::milliseconds deadline = kLoginDeadline;
};

// The whole sign-in: listener, browser, callback, both exchanges and the save. The compact session JSON, or the
// error text the page shows after "Sign-in failed: ".
[[nodiscard]] Result<std::string> begin_social_login(const SocialLoginServices& services,
                                                     const std::optional<std::string>& connection,
                                                     const std::optional<std::string>& login_hint);

}  // namespace tavrin::auth
