/*
 * Carries settings between memory, the settings store and the page. State holds the full record,
 * keys included; the store and every reply get a copy with keys reset by without_keys. Writers
 * update memory first, then persist through persist_settings.
 */
#include "settings/settings_commands.h"

namespace tavrin {

namespace {

AppSettings without_keys(AppSettings settings) {
  settings.keys.reset();
  return settings;
}

}  // namespace

Status persist_settings(StoreFolder& stores, const AppSettings& settings) {
  auto store = TRY(stores.open(kSettingsStoreName));
  // Cloned first, so the caller's record keeps its keys.
  store->set(std::string(kSettingsKey), app_settings_to_value(without_keys(clone_app_settings(settings))));
  return store->save();
}

void load_settings_at_startup(StoreFolder& stores, AppState& state) {
  auto store = stores.open(kSettingsStoreName);
  if (!store) return;
  auto value = (*store)->get(kSettingsKey);
  if (!value) return;
  auto settings = app_settings_from_value(std::move(*value));
  if (!settings) {
    (*store)->keep_unreadable_file_before_next_save();
    return;
  }
  *state.settings.write() = std::move(*settings);
}

AppSettings get_settings(const AppState& state) { return without_keys(clone_app_settings(*state.settings.read())); }

Result<AppSettings> load_persisted(StoreFolder& stores, AppState& state, const CachedNodeKeys& keystore) {
  auto store = TRY(stores.open(kSettingsStoreName));
  AppSettings settings;
  if (auto value = store->get(kSettingsKey)) {
    auto stored = app_settings_from_value(std::move(*value));
    if (!stored) {
      store->keep_unreadable_file_before_next_save();
      return error(std::move(stored).error());
    }
    settings = std::move(*stored);
  } else {
    // With no stored value, the in-memory record is used, then reinstalled with the keystore's
    // keys.
    settings = clone_app_settings(*state.settings.read());
  }
  if (auto keys = keystore.cached_keys()) settings.keys = std::move(keys);
  *state.settings.write() = clone_app_settings(settings);
  return without_keys(std::move(settings));
}

Status save_settings(StoreFolder& stores, AppState& state, AppSettings settings) {
  {
    auto current = state.settings.write();
    // The page's keys are replaced by the ones in memory, so a page can neither set nor clear
    // them.
    settings.keys = current->keys;
    *current = clone_app_settings(settings);
  }
  return persist_settings(stores, settings);
}

Status set_autostart(StoreFolder& stores, AppState& state, StartAtLogin& start_at_login, bool enabled) {
  // Registration comes first: when it fails, memory and store are left as they were.
  TRY_STATUS(start_at_login.set_enabled(enabled));
  state.settings.write()->autostart = enabled;
  const AppSettings copy = clone_app_settings(*state.settings.read());
  return persist_settings(stores, copy);
}

AppStatus set_paused(AppState& state, bool paused, const KeystoreStatusSource& keystore) {
  state.settings.write()->policy.user_paused = paused;
  return build_app_status(state, keystore);
}

std::string reply_page_settings(const AppSettings& settings) {
  if (!settings.keys) return reply_app_settings(settings);
  return reply_app_settings(without_keys(clone_app_settings(settings)));
}

}  // namespace tavrin
