#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "settings/start_at_login.h"
#include "settings/store.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "state/app_status.h"
#include "state/keystore_status.h"
#include "state/node_keys.h"

namespace tavrin {

inline constexpr std::string_view kSettingsStoreName = "tavrin.settings.json";
inline constexpr std::string_view kSettingsKey = "settings";

// Where load_persisted finds the node keys the keystore holds in memory.
class CachedNodeKeys {
 public:
  virtual ~CachedNodeKeys() = default;
  [[nodiscard]] virtual std::optional<NodeKeys> cached_keys() const = 0;
};

// The keystore before it has read any keys.
class NoCachedNodeKeys final : public CachedNodeKeys {
 public:
  std::optional<NodeKeys> cached_keys() const override { return std::nullopt; }
};

// The one writer of AppSettings to the settings store: a copy without `keys` under "settings", then saved.
[[nodiscard]] Status persist_settings(StoreFolder& stores, const AppSettings& settings);

// Setup's first read: installs the stored record when the store opens and holds an accepted "settings" value;
// otherwise the in-memory defaults stay, silently.
void load_settings_at_startup(StoreFolder& stores, AppState& state);

// The command bodies. Private keys never reach page script: every record returned here has `keys` removed, and
// reply_page_settings removes them again, so no reply can carry them whatever record it is given.

// A copy of the in-memory record.
[[nodiscard]] AppSettings get_settings(const AppState& state);

// Reloads the record from the store (the in-memory one when the store has none), overlays the keystore's cached
// keys and installs it in memory. On an error nothing changes.
[[nodiscard]] Result<AppSettings> load_persisted(StoreFolder& stores, AppState& state, const CachedNodeKeys& keystore);

// Replaces the in-memory record and persists it. The page cannot set keys: a `keys` member of the argument is
// ignored and the keys held in memory stay. Memory stays replaced when persisting fails.
[[nodiscard]] Status save_settings(StoreFolder& stores, AppState& state, AppSettings settings);

// Registers or removes start at login, then records the choice and persists. A failed registration changes nothing.
[[nodiscard]] Status set_autostart(StoreFolder& stores, AppState& state, StartAtLogin& start_at_login, bool enabled);

// Sets the policy's user_paused in memory only (the next persist of the whole record stores it).
[[nodiscard]] AppStatus set_paused(AppState& state, bool paused, const KeystoreStatusSource& keystore);

// The settings reply (JSON text, members in field order), always without `keys`.
[[nodiscard]] std::string reply_page_settings(const AppSettings& settings);

}  // namespace tavrin
