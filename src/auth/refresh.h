#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/auth_config.h"
#include "auth/budgeted_read.h"
#include "auth/session.h"
#include "common/http_client.h"
#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavrin::auth {

inline constexpr std::string_view kRefreshLockFile = "rirave_refresh.lock";
inline constexpr std::chrono::milliseconds kRefreshLockBudget{20'000};
inline constexpr std::chrono::seconds kRefreshPeriod{43'200};
inline constexpr std::chrono::milliseconds kRefreshRequestTimeout{10'000};

inline constexpr std::string_view kNoSessionToRefresh = "no stored session to refresh";
inline constexpr std::string_view kSessionExpired = "session expired \u2014 please sign in again";

// An exclusive lock on "rirave_refresh.lock" in `folder` (created with its ancestors), taken on a descriptor
// of its own, so it excludes other refreshes in this process as well as in others. Tried every 50 ms until
// `budget` has passed; absent when it could not be had.
[[nodiscard]] std::optional<platform::UniqueFd> acquire_refresh_lock(const std::filesystem::path& folder,
                                                                     std::chrono::milliseconds budget);

// Whether the token's "exp" lies less than 301 seconds after `now` (Unix seconds), or cannot be read: a payload
// that is not base64url JSON, or an "exp" that is not an integer within signed 64 bits.
[[nodiscard]] bool access_token_needs_refresh(std::string_view access_token, int64_t now);

// The identity service's refresh answer: a new access token and possibly a new refresh token.
struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
[[nodiscard]] Result<RefreshedTokens> parse_refreshed_tokens(std::string_view body);

// What a refresh works with; tests replace the parts.
struct RefreshServices {
  std::shared_ptr<const SessionStore> store;
  std::shared_ptr<BudgetedSessionReader> reader;
  std::shared_ptr<const http::HttpClient> http;
  std::chrono::milliseconds lock_budget = kRefreshLockBudget;
  std::function<int64_t()> now_seconds;  // Unix seconds, 0 before 1970
};

// The wall clock in whole Unix seconds, 0 before 1970.
[[nodiscard]] int64_t unix_now_seconds();

// Under the refresh lock (or without it, when it cannot be had in time): reads the stored session, and when its
// access token is due trades the refresh token at "{identity_url}/v1/auth/refresh". A 401 is retried once when
// another process stored a different refresh token meanwhile; a final 401 clears the session. On success both
// copies are replaced. A save that fails is the refresh's error; when it is the credential store that refuses,
// the mirror still gets the new tokens, so tokens the service has already rotated are not lost. Blocking.
[[nodiscard]] Result<RiraveSession> refresh_stored_session(const AuthConfig& config, const RefreshServices& services);

// Refreshes at once and then every `period` after the end of a pass, while a session is stored, logging each
// outcome. The configuration is read once, when the loop starts. Runs on a named thread of its own until the
// object is destroyed (stop() wakes it from its wait; a pass in progress is finished first).
class SessionRefreshLoop {
 public:
  [[nodiscard]] static std::unique_ptr<SessionRefreshLoop> start(RefreshServices services,
                                                                 std::chrono::milliseconds period = kRefreshPeriod);
  ~SessionRefreshLoop();
  SessionRefreshLoop(const SessionRefreshLoop&) = delete;
  SessionRefreshLoop& operator=(const SessionRefreshLoop&) = delete;

  // Completed passes (each: presence test, and a refresh when a session is stored).
  [[nodiscard]] int passes() const;

 private:
  SessionRefreshLoop() = default;
  void run(RefreshServices services, std::chrono::milliseconds period);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int passes_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::auth
