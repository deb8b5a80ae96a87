#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/tcp.h"

namespace tavrin::auth {

inline constexpr size_t kCallbackBufferSize = 8192;
// Connections read at the same time; a browser opens a few, so this leaves ample room.
inline constexpr size_t kMaxCallbackConnections = 32;

// The page the browser tab shows after the redirect, and the whole HTTP reply around it.
std::string callback_page(bool signed_in);
std::string callback_reply(bool signed_in);

struct OAuthCallback {
  std::string code;
  std::string state;
};

// Reads the code and state from the first line of a request as received. nullopt when there is no target, no
// query, a value that is not UTF-8 once decoded, or no code or no state.
std::optional<OAuthCallback> parse_oauth_callback(std::string_view request);

// Whether a request is the provider's redirect: path "/callback" and a "state" in its query. Anything else
// (a favicon, a pre-connection's probe) is answered 404 and the wait goes on.
bool is_callback_request(std::string_view request);

struct CallbackTiming {
  platform::SteadyTime deadline;
  // How long one connection may take to deliver its request headers before it is dropped.
  std::chrono::milliseconds per_connection = std::chrono::seconds(3);
};

// Serves the listener until the first callback request or the deadline, reading up to kMaxCallbackConnections
// connections side by side. The code, an error text
// ("malformed OAuth callback", "state mismatch on OAuth callback", an operating-system text), or nullopt when the
// deadline passed first. The listener and every connection are closed when it returns.
[[nodiscard]] Result<std::optional<std::string>> await_oauth_callback(platform::TcpListener listener,
                                                                      std::string_view expected_state,
                                                                      const CallbackTiming& timing);

}  // namespace tavrin::auth
