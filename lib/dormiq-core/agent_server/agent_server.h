#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_state.h"

namespace dormiq {

// The failure to listen: the system's error number (0 when there is none) and its text, as
// "Address already in use (os error 98)".
struct AgentBindError {
  int os_error = 0;
  std::string text;
};

struct AgentListenAddress {
  std::string host;
  uint16_t port = 0;
};

// Port 0 listens on the loopback address only, on a port the system chooses; any other port on all IPv4 interfaces.
AgentListenAddress agent_listen_address(uint16_t port);

struct StartedAgent {
  ServerTask task;
  uint16_t port = 0;  // the bound port, never 0
  std::shared_ptr<AgentServerState> state;
};

// Server threads: a job holds its thread for its whole run (waiting on the model server most of that time), so the
// pool is larger than the machine's cores; 32 lets a few dozen callers and the health checks through at once. A
// connection takes a thread only once its request has arrived, so slow peers cost none.
inline constexpr size_t kAgentServerThreads = 32;

// Lists the served models (stored even if the bind fails), builds the state with the stub executor, the
// allow-list of the built-in names plus `node_models` and a new health flag (whatever flag the context brings),
// binds and serves on a thread of its own.
std::expected<StartedAgent, AgentBindError> start_agent_server(AgentContext context, std::shared_ptr<AgentStats> stats,
                                                               const std::vector<std::string>& node_models,
                                                               uint16_t port);
// The same on a given address.
std::expected<StartedAgent, AgentBindError> start_agent_server_at(AgentContext context,
                                                                  std::shared_ptr<AgentStats> stats,
                                                                  const std::vector<std::string>& node_models,
                                                                  const AgentListenAddress& address);

}  // namespace dormiq
