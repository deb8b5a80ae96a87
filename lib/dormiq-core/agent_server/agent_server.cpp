/*
 * Starts the agent's HTTP server: records the locally served models, builds the shared agent state
 * with a fresh health flag, installs the routes with the run body limit and binds a connection
 * server that serves on a thread of its own. The port-only entry only picks the listen address and
 * delegates to the address form. The serving thread and the returned task's stop callback each
 * hold the server through a shared pointer, so it stays alive until both are done with it.
 */
#include "dormiq-core/agent_server/agent_server.h"

#include <cstring>
#include <thread>

#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/agent_server/agent_routes.h"
#include "dormiq-core/agent_server/connection_server.h"

namespace dormiq {
namespace {

AgentBindError os_bind_error(int code) {
  return {code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace

AgentListenAddress agent_listen_address(uint16_t port) {
  return port == 0 ? AgentListenAddress{"127.0.0.1", 0} : AgentListenAddress{"0.0.0.0", port};
}

std::expected<StartedAgent, AgentBindError> start_agent_server(AgentContext context, std::shared_ptr<AgentStats> stats,
                                                               const std::vector<std::string>& node_models,
                                                               uint16_t port) {
  return start_agent_server_at(std::move(context), std::move(stats), node_models, agent_listen_address(port));
}

std::expected<StartedAgent, AgentBindError> start_agent_server_at(AgentContext context,
                                                                  std::shared_ptr<AgentStats> stats,
                                                                  const std::vector<std::string>& node_models,
                                                                  const AgentListenAddress& address) {
  set_served_models(*stats, list_local_models(context.model_server_base));
  // Every agent starts healthy with a flag of its own: a flag that a revocation or a stop cleared stays with the
  // agent it belonged to. The caller keeps the one in the returned state.
  context.health_flag = new_health_flag();
  auto executor = make_stub_executor(default_agent_config());
  auto state = std::make_shared<AgentServerState>(std::move(stats), std::move(executor),
                                                  build_model_allowlist(node_models), std::move(context));

  auto routes = std::make_shared<HttpRoutes>();
  routes->set_payload_max_length(kMaxRunBody);
  agent_router(*routes, state);

  ConnectionLimits limits;
  limits.threads = kAgentServerThreads;
  auto server = ConnectionServer::listen(address.host, address.port, std::move(routes), limits);
  if (!server) {
    // An error number of 0 comes from a host text that is not an IPv4 address, so there is no
    // system message to report.
    const int code = server.error().os_error;
    return std::unexpected(code ? os_bind_error(code) : AgentBindError{0, "could not resolve to any address"});
  }
  auto shared = std::make_shared<ConnectionServer>(std::move(*server));
  // Read after the bind, so a requested port 0 yields the port the system chose.
  const uint16_t bound = shared->port();
  // run blocks in this thread until stop is called.
  std::thread thread([shared] { shared->run(); });
  ServerTask task(std::move(thread), [shared] { shared->stop(); });
  return StartedAgent{std::move(task), bound, std::move(state)};
}

}  // namespace dormiq
