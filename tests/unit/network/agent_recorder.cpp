/*
 * Wraps start_job_agent so tests can see every start request and later probe the bound ports'
 * health routes. One mutex guards both records, and network calls are made without holding it.
 */
#include "agent_recorder.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "onboarding/network_outside.h"

namespace tavrin::testing {

// The request is kept before starting, so failed starts are recorded too. A port is kept only when
// the start succeeds.
std::expected<dormiq::StartedAgent, dormiq::AgentBindError> AgentRecorder::start(AgentStartRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  auto started = start_job_agent(std::move(request));
  if (started) {
    std::lock_guard lock(mutex_);
    ports_.insert(started->port);
  }
  return started;
}

std::vector<AgentStartRequest> AgentRecorder::started() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The ports are copied under the lock and probed outside it. A port counts when its health reply
// carries a non-empty node_id.
int AgentRecorder::answering() const {
  std::set<uint16_t> ports;
  {
    std::lock_guard lock(mutex_);
    ports = ports_;
  }
  int n = 0;
  for (uint16_t port : ports) n += agent_health_node_id(port).empty() ? 0 : 1;
  return n;
}

std::string agent_health_node_id(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  auto res = client.Get("/v1/health");
  if (!res || res->status != 200) return "";
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which yields
  // "".
  const auto body = nlohmann::json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("node_id", "") : "";
}

}  // namespace tavrin::testing
