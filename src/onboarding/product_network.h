#pragma once

#include <functional>
#include <memory>

#include "auth/session_commands.h"
#include "common/clock.h"
#include "onboarding/network_deps.h"
#include "settings/start_at_login.h"
#include "settings/store.h"

namespace tavrin {

// The network client's outside world as the shell runs it: the stored session and its refresh, the keystore
// gate, the machine's key storage, the settings store and start at login. The host probe, the model list, the
// agent server and the agent host choice are not part of this build: with the contribution switch off no flow
// reaches them.
[[nodiscard]] std::shared_ptr<NetworkDeps> product_network_deps(
    std::shared_ptr<StoreFolder> stores, std::function<Result<std::shared_ptr<StartAtLogin>>()> start_at_login,
    std::shared_ptr<const auth::SessionServices> session, std::shared_ptr<const Clock> clock);

}  // namespace tavrin
