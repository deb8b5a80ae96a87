#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "onboarding/network_deps.h"

namespace tavrin::testing {

// Starts the real job agent (port 0: loopback, a port the system picks) and keeps what each start asked for and
// the ports the agents were bound to.
class AgentRecorder {
 public:
  std::expected<dormiq::StartedAgent, dormiq::AgentBindError> start(AgentStartRequest request);
  std::vector<AgentStartRequest> started() const;
  // How many of the bound ports still have an agent answering its health route.
  int answering() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AgentStartRequest> requests_;
  std::set<uint16_t> ports_;
};

// The node id the agent on `port` reports on GET /v1/health, or "" when nothing answers there.
std::string agent_health_node_id(uint16_t port);

}  // namespace tavrin::testing
