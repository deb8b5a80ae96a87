#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime_slots.h"
#include "common/result.h"
#include "dormiq-core/mesh/node_status.h"
#include "onboarding/network_deps.h"
#include "state/app_state.h"
#include "state/consent.h"

namespace tavrin {

// Whether the user chose to contribute: never after a revocation; yes for the current consent; otherwise only
// when the older choice file under `home` says "contribute".
[[nodiscard]] bool has_contribution_choice(const DonorConsent& consent,
                                           const std::optional<std::filesystem::path>& home);

// Makes this machine a node of the network, or brings a joined node's agent back up; answers the node id.
[[nodiscard]] Result<std::string> enroll_and_join(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots);

// Tells the scheduler the node drains, stops the agent and forgets the enrollment.
[[nodiscard]] Status leave_mesh(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots);

// This machine's entry in the scheduler's node list; nothing without a node id.
[[nodiscard]] Result<std::optional<dormiq::NodeStatus>> get_mesh_view(const NetworkDeps& deps, const AppState& state);
// "null" or the entry's JSON text.
[[nodiscard]] std::string encode_mesh_view_reply(const std::optional<dormiq::NodeStatus>& view);

// Brings up the local job agent of a joined machine.
[[nodiscard]] Status contribute_worker(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots);

// The start-up run of the worker; a failure is logged as "mesh worker start skipped: {}".
void mesh_worker_start(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots,
                       const std::function<void(std::string_view)>& log);

}  // namespace tavrin
