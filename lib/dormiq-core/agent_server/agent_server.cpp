#include "dormiq-core/agent_server/agent_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/agent_server/agent_routes.h"

namespace dormiq {
namespace {

AgentBindError os_bind_error(int code) {
  return {code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

// httplib reports only that a bind failed; a bind of our own on the same terms tells why.
std::optional<AgentBindError> try_bind(const AgentListenAddress& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_bind_error(errno);
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return AgentBindError{0, "could not resolve to any address"};
  }
  std::optional<AgentBindError> failure;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) failure = os_bind_error(errno);
  ::close(fd);
  return failure;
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

  auto server = std::make_shared<httplib::Server>();
  // SO_REUSEADDR, not the library's SO_REUSEPORT: the connections of a stopped agent left in TIME_WAIT then do not
  // keep a new start off the port, and a second listener can never share the port with a running agent.
  server->set_socket_options([](int sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->new_task_queue = [] { return new httplib::ThreadPool(kAgentServerThreads); };
  server->set_payload_max_length(kMaxRunBody);
  // An idle kept-alive connection holds a server thread; let it go soon.
  server->set_keep_alive_timeout(2);
  agent_router(*server, state);

  int bound = -1;
  if (address.port == 0) {
    bound = server->bind_to_any_port(address.host.c_str());
  } else if (auto failure = try_bind(address)) {
    return std::unexpected(std::move(*failure));
  } else if (server->bind_to_port(address.host.c_str(), address.port)) {
    bound = address.port;
  }
  if (bound <= 0) {
    const int code = errno;
    return std::unexpected(code ? os_bind_error(code) : AgentBindError{0, "could not resolve to any address"});
  }

  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([server, ended] {
    (void)server->listen_after_bind();
    ended->store(true);
  });
  // stop() is only heard once the loop runs.
  while (!server->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ServerTask task(std::move(thread), [server] { server->stop(); });
  return StartedAgent{std::move(task), static_cast<uint16_t>(bound), std::move(state)};
}

}  // namespace dormiq
