#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_config.h"
#include "auth/session.h"
#include "commands/runtime_slots.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/result.h"
#include "dormiq-core/agent/admission.h"
#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_state.h"
#include "dormiq-core/agent_server/agent_server.h"
#include "dormiq-core/keys/node_keys.h"
#include "state/app_state.h"
#include "state/assessment.h"
#include "state/hardware_profile.h"
#include "state/host_capacity.h"

namespace tavrin {

// What the agent server is started with: the agent's identity (node id, box secret, model server, trust domain,
// scheduler, stop signal, signing key, progress interval), the process's agent counters, the allow-list seed and
// the port. The server gives the agent a health flag of its own whatever flag the identity brings.
struct AgentStartRequest {
  dormiq::AgentContext identity;
  std::shared_ptr<dormiq::AgentStats> stats;
  std::vector<std::string> allowlist_seed;
  std::uint16_t port = 0;
};

using AgentStart = std::function<std::expected<dormiq::StartedAgent, dormiq::AgentBindError>(AgentStartRequest)>;

// The host facts the registration step describes the machine with.
struct HostFacts {
  HostCapacity capacity;
  HardwareProfile profile;
  AssessmentResult assessment;
};

// Everything outside the network client that its flows reach, so the flows can run against stand-ins.
struct NetworkDeps {
  std::shared_ptr<const http::HttpClient> http;
  std::shared_ptr<const Clock> clock;
  // The stored sign-in session; blocking.
  std::function<std::optional<auth::RiraveSession>()> load_session;
  std::function<auth::AuthConfig()> auth_config;
  // The stored-session refresh, made even when the stored token does not look due yet.
  std::function<Result<auth::RiraveSession>(const auth::AuthConfig&)> refresh_session_now;
  // The keystore gate: waits up to the budget for the installed keys; the status as JSON text.
  std::function<std::optional<NodeKeys>(std::chrono::milliseconds)> wait_for_node_keys;
  std::function<Result<std::string>()> keystore_status_json;
  // Saves the keys and checks the stored public keys against them; never makes keys.
  std::function<Status(NodeKeys)> persist_node_keys_checked;
  std::function<HostFacts(bool runtime_flag)> probe_host;
  std::function<bool()> is_model_runtime_installed;
  std::function<Status(const AppSettings&)> persist_settings;
  std::function<Status(bool)> set_os_autostart;
  std::optional<std::string> model_server_url;  // set when start-up started the model server
  std::function<std::vector<std::string>(const std::string&)> list_local_models;
  AgentStart start_agent;
  std::function<std::string()> node_name;
  std::function<std::string(const std::string&)> choose_agent_host;
  // The older choice file "Library/Application Support/Tavrin/settings.json" lives under this folder.
  std::function<std::optional<std::filesystem::path>()> home_dir;
  std::uint16_t agent_port = 9100;
  std::chrono::milliseconds join_keys_budget{120'000};
  std::chrono::milliseconds worker_keys_budget{120'000};
};

}  // namespace tavrin
