#pragma once

#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "dormiq-core/agent/agent_handle.h"
#include "settings/store.h"
#include "state/app_settings.h"
#include "state/app_state.h"

namespace tavrin {

// The answer of every contribution command while contributing is switched off in this version.
inline constexpr std::string_view kContributeDisabledText =
    "Contributing idle compute is not available in this version.";

// Stamps the revocation (now, RFC 3339 UTC with milliseconds), pauses contribution, persists the record and then
// tells a running job agent to stop taking jobs: its shutdown signal fires and its health flag drops, while the
// agent stays in its slot. When persisting fails its text is returned, memory keeps the revocation and the pause,
// and the agent is not told. The returned record has `keys` removed (it is a page reply).
[[nodiscard]] Result<AppSettings> revoke_consent(StoreFolder& stores, dormiq::AgentSlot& agent_slot, AppState& state,
                                                 const Clock& clock);

// Always the error kContributeDisabledText; they read and record nothing.
[[nodiscard]] Status grant_consent();
[[nodiscard]] Status decline_mesh();

}  // namespace tavrin
