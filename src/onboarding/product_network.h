#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/session_commands.h"
#include "common/clock.h"
#include "onboarding/host_probe.h"
#include "onboarding/network_deps.h"
#include "settings/start_at_login.h"
#include "settings/store.h"

namespace tavrin {

// The network client's outside world as the shell runs it: the stored session and its refresh, the keystore
// gate, the machine's key storage, the settings store, start at login, the host probe, the model server start-up
// launched (if any), its model list, the job agent's server and the host the agent advertises. With the
// contribution switch off no flow reaches any of them.
[[nodiscard]] std::shared_ptr<NetworkDeps> product_network_deps(
    std::shared_ptr<StoreFolder> stores, std::function<Result<std::shared_ptr<StartAtLogin>>()> start_at_login,
    std::shared_ptr<const auth::SessionServices> session, std::shared_ptr<const Clock> clock,
    std::shared_ptr<HostProbe> probe, std::optional<std::string> model_server_url);

}  // namespace tavrin
