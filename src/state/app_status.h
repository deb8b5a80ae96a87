#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/keystore_status.h"

namespace tavrin {

// The status reply of get_status, set_paused and set_instant_off, built from AppState on request.
struct AppStatus {
  std::string state;
  std::uint8_t activity_pct = 0;
  std::uint32_t jobs_today = 0;
  std::uint64_t tokens_today = 0;
  std::int64_t credit_cents_today = 0;
  std::int64_t credit_cents_total = 0;
  bool enrolled = false;
  bool consent_active = false;
  std::optional<std::uint16_t> agent_port;
  double idle_seconds = 0;
  std::vector<std::string> models;
  std::uint32_t inflight_count = 0;
  std::uint32_t receipts_written = 0;
  bool engine_enabled = false;
  bool engine_running = false;
  KeystoreStatus keystore;
  std::string keystore_explain;

  bool operator==(const AppStatus&) const = default;
};

// Cannot fail. The keystore gate is asked after the state's locks are released, so no lock of the gate is ever
// taken while one of ours is held.
[[nodiscard]] AppStatus build_app_status(const AppState& state, const KeystoreStatusSource& keystore);
// Until the keystore gate is started the status reports it as not started.
[[nodiscard]] AppStatus build_app_status(const AppState& state);

// Compact JSON, members in the reply's fixed order.
void app_status_to_text(const AppStatus& status, std::string& out);
[[nodiscard]] std::string reply_app_status(const AppStatus& status);

// Body of set_instant_off: sets the policy's instant_off in memory only (the next write of the whole record stores
// it) and replies with the status.
[[nodiscard]] AppStatus set_instant_off(AppState& state, bool off, const KeystoreStatusSource& keystore);

}  // namespace tavrin
