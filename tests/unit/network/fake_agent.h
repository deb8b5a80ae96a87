#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onboarding/network_deps.h"

namespace tavrin::testing {

// A job agent that only answers GET /v1/health with {"node_id": …}. Binds 127.0.0.1 on the asked port (0: one the
// OS picks); stops when its shutdown signal fires or when the fake is destroyed.
class FakeAgents {
 public:
  ~FakeAgents();
  std::expected<StartedAgent, std::error_code> start(AgentStartRequest request);
  std::vector<AgentStartRequest> started() const;
  int running() const;

 private:
  struct Agent {
    httplib::Server server;
    std::mutex mutex;
    std::string node_id;
    std::shared_ptr<dormiq::ShutdownSignal> signal;
    std::shared_ptr<dormiq::HealthFlag> flag;
    std::thread watcher;
  };
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Agent>> agents_;
  std::vector<AgentStartRequest> requests_;
};

// The node id the agent on `port` reports, or "" when nothing answers.
std::string agent_health_node_id(uint16_t port);

}  // namespace tavrin::testing
