#include "fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tavrin::testing {
namespace {

// The errno a plain bind of 127.0.0.1:port meets, 0 when it would succeed.
int bind_errno(uint16_t port) {
  // Port 0 means the OS picks one later, so there is nothing to probe.
  if (port == 0) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is read before close so that close cannot overwrite it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

FakeAgents::~FakeAgents() {
  std::vector<std::shared_ptr<Agent>> agents;
  {
    std::lock_guard lock(mutex_);
    // Copies the list under the lock so that stopping and joining run without holding mutex_.
    agents = agents_;
  }
  for (auto& a : agents) {
    a->server.stop();
    a->signal->notify_waiters();
    if (a->watcher.joinable()) a->watcher.join();
  }
}

std::expected<StartedAgent, std::error_code> FakeAgents::start(AgentStartRequest request) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so a refused start still shows up in started().
    requests_.push_back(request);
  }
  if (int err = bind_errno(request.port)) return std::unexpected(std::error_code(err, std::generic_category()));
  auto agent = std::make_shared<Agent>();
  agent->node_id = request.node_id;
  agent->signal = request.shutdown_signal;
  agent->flag = request.health_flag;
  // Reads node_id under the agent's own mutex because set_node_id may change it from the test
  // thread while a request is being served.
  agent->server.Get("/v1/health", [raw = agent.get()](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(raw->mutex);
    res.set_content(nlohmann::json{{"node_id", raw->node_id}}.dump(), "application/json");
  });
  int port = request.port;
  if (port == 0) {
    port = agent->server.bind_to_any_port("127.0.0.1");
  } else if (!agent->server.bind_to_port("127.0.0.1", port)) {
    return std::unexpected(std::make_error_code(std::errc::address_in_use));
  }
  StartedAgent started;
  started.port = static_cast<uint16_t>(port);
  // The lambda holds a shared_ptr, so the agent outlives this function for as long as the listen
  // thread runs.
  started.task = std::thread([agent] { agent->server.listen_after_bind(); });
  while (!agent->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Stops at the shutdown signal, or once the health flag is down (a signal between two waits is not lost).
  agent->watcher = std::thread([raw = agent.get()] {
    while (raw->server.is_running())
      if (raw->signal->wait_for(std::chrono::milliseconds(20)) || !raw->flag->get()) raw->server.stop();
  });
  // keep holds a shared_ptr so the agent stays alive while the setter exists.
  started.set_node_id = [raw = agent.get(), keep = agent](std::string id) {
    std::lock_guard lock(raw->mutex);
    raw->node_id = std::move(id);
  };
  std::lock_guard lock(mutex_);
  agents_.push_back(agent);
  return started;
}

std::vector<AgentStartRequest> FakeAgents::started() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeAgents::running() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Stopped agents stay in agents_; only servers still listening are counted.
  for (auto& a : agents_) n += a->server.is_running() ? 1 : 0;
  return n;
}

std::string agent_health_node_id(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  auto res = client.Get("/v1/health");
  // A transport error or any status other than 200 gives "", which tests read as nothing
  // answering.
  if (!res || res->status != 200) return "";
  // A body without node_id also gives "".
  return nlohmann::json::parse(res->body).value("node_id", "");
}

}  // namespace tavrin::testing
