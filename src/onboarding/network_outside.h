#pragma once

#include <expected>
#include <memory>

#include "dormiq-core/agent_server/agent_server.h"
#include "onboarding/host_probe.h"
#include "onboarding/network_deps.h"

namespace tavrin {

// The machine as the registration describes it: the probe's capacity, the profile made from it and the assessment
// with its recommendation. Blocks for the probe's tools.
[[nodiscard]] HostFacts probe_host_facts(HostProbe& probe, bool runtime_flag);

// Starts the job agent's server for the request: all IPv4 interfaces on a fixed port, loopback on port 0.
[[nodiscard]] std::expected<dormiq::StartedAgent, dormiq::AgentBindError> start_job_agent(AgentStartRequest request);

// Fills the members through which a join reaches this machine and its job agent: the host probe and the model
// runtime test, the model server's list, the agent server, the node name and the host the agent advertises.
void plug_in_job_agent(NetworkDeps& deps, std::shared_ptr<HostProbe> probe);

}  // namespace tavrin
