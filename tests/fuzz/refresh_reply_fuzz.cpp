// The identity service's refresh answer, any bytes, and the access token's expiry read from what it hands back.
// Tokens that read must read back unchanged once written again; whether a token is due may only go from no to yes
// as the clock moves on.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/refresh.h"
#include "fuzz_support.h"

namespace {

void check_due_only_grows(std::string_view token) {
  constexpr int64_t kNows[] = {std::numeric_limits<int64_t>::min(), -301, 0, 1'700'000'000,
                               std::numeric_limits<int64_t>::max()};
  bool due = false;
  for (int64_t now : kNows) {
    const bool now_due = tavrin::auth::access_token_needs_refresh(token, now);
    FUZZ_CHECK(now_due || !due, tavrin::fuzz::excerpt(token) + " at " + std::to_string(now));
    due = now_due;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  check_due_only_grows(text);
  const auto tokens = tavrin::auth::parse_refreshed_tokens(text);
  if (!tokens) return 0;
  check_due_only_grows(tokens->access_token);

  nlohmann::json written = {{"access_token", tokens->access_token}};
  written["refresh_token"] = tokens->refresh_token ? nlohmann::json(*tokens->refresh_token) : nlohmann::json();
  const std::string again_text = written.dump();
  const auto again = tavrin::auth::parse_refreshed_tokens(again_text);
  FUZZ_CHECK(again.has_value(), tavrin::fuzz::excerpt(again_text));
  FUZZ_CHECK(again->access_token == tokens->access_token && again->refresh_token == tokens->refresh_token,
             tavrin::fuzz::excerpt(again_text));
  return 0;
}
