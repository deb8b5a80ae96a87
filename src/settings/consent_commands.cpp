/*
 * Handles the consent commands: revoking stamps the revocation, pauses contribution and persists
 * the settings, then tells a running agent to stop; granting and declining always refuse.
 */
#include "settings/consent_commands.h"

#include "common/time.h"
#include "settings/settings_commands.h"
#include "state/consent.h"

namespace tavrin {

Result<AppSettings> revoke_consent(StoreFolder& stores, dormiq::AgentSlot& agent_slot, AppState& state,
                                   const Clock& clock) {
  AppSettings settings = clone_app_settings(*state.settings.read());
  mark_consent_revoked(settings.consent, format_rfc3339_millis(clock.unix_ms()));
  settings.policy.user_paused = true;
  *state.settings.write() = clone_app_settings(settings);
  TRY_STATUS(persist_settings(stores, settings));
  {
    // The settings lock is never held together with the slot lock.
    std::lock_guard lock(agent_slot.mutex);
    if (agent_slot.agent) {
      agent_slot.agent->shutdown_signal->notify_waiters();
      agent_slot.agent->health_flag->clear();
    }
  }
  // Removed from the returned copy only; memory keeps the keys.
  settings.keys.reset();
  return settings;
}

Status grant_consent() { return error(std::string(kContributeDisabledText)); }

Status decline_mesh() { return error(std::string(kContributeDisabledText)); }

}  // namespace tavrin
