#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "dormiq-core/agent/admission.h"
#include "dormiq-core/keys/node_keys.h"
#include "platform/tool_runner.h"
#include "state/hardware_profile.h"

namespace dormiq {

// What the node offers the scheduler.
struct NodeCapabilities {
  std::string os;
  uint32_t cpu_cores = 0;
  uint32_t ram_gb = 0;
  std::vector<tavrin::GpuInfo> gpus;
  std::vector<std::string> models;
  std::optional<double> bench_score;
  bool operator==(const NodeCapabilities&) const = default;
};

[[nodiscard]] NodeCapabilities build_node_capabilities(const tavrin::HardwareProfile& profile,
                                                       std::span<const std::string> models);
// "bench_score" is left out when there is none, and null when it is not finite.
void node_capabilities_to_text(const NodeCapabilities& capabilities, std::string& out);

struct EnrollRequest {
  std::string token;
  std::string node_name;
  std::string box_pub;
  std::string sign_pub;
  NodeCapabilities capabilities;
  std::string host;
  uint16_t agent_port = 0;
  uint16_t ollama_port = 0;
};

[[nodiscard]] std::string enroll_request_to_text(const EnrollRequest& request);

struct EnrollResponse {
  std::string node_id;
  bool accepted = false;
  bool operator==(const EnrollResponse&) const = default;
};

// An object with both members (others skipped, repeats refused) or a [node_id, accepted] pair; only white space
// may follow.
[[nodiscard]] std::expected<EnrollResponse, std::string> read_enroll_response(std::string_view body);

// The Ed25519 signature of "node_id:timestamp:status" with a 32-byte secret.
[[nodiscard]] std::expected<std::array<uint8_t, 64>, SealError> sign_heartbeat(std::string_view node_id,
                                                                               std::string_view timestamp,
                                                                               std::string_view status,
                                                                               std::span<const uint8_t> secret);

// The heartbeat body: "signature_b64", "status", "timestamp".
[[nodiscard]] std::string heartbeat_body(std::string_view signature_b64, std::string_view status,
                                         std::string_view timestamp);

inline constexpr std::chrono::seconds kHeartbeatTimeout{10};
inline constexpr std::chrono::seconds kEnrollTimeout{30};

// One signed POST to "{base}/v1/nodes/{node id}/heartbeat"; nothing is sent when the secret is not 32 bytes.
[[nodiscard]] std::expected<void, std::string> send_heartbeat(const tavrin::http::HttpClient& client,
                                                              const tavrin::Clock& clock, std::string_view base,
                                                              std::string_view node_id, std::string_view status,
                                                              std::span<const uint8_t> secret);
[[nodiscard]] std::expected<void, std::string> send_draining_heartbeat(const tavrin::http::HttpClient& client,
                                                                       const tavrin::Clock& clock,
                                                                       std::string_view base, std::string_view node_id,
                                                                       std::span<const uint8_t> secret);

struct EnrollOutcome {
  enum class Kind { Accepted, Rejected, Failed };
  Kind kind = Kind::Failed;
  std::string node_id;  // when accepted
  std::string error;    // when failed
};

inline constexpr std::string_view kEnrollRejectedText = "enrollment rejected by the scheduler";

struct EnrollInput {
  std::string_view scheduler_base;
  std::string_view enroll_token;
  std::string_view node_name;
  std::span<const std::string> models;
  const tavrin::NodeKeys* keys = nullptr;
  const tavrin::HardwareProfile* profile = nullptr;
  std::string_view host;  // what the agent advertises
  uint16_t agent_port = 0;
  uint16_t model_server_port = 11434;
};

[[nodiscard]] EnrollRequest build_enroll_request(const EnrollInput& input);
// One POST of "/v1/nodes/enroll" under the scheduler base.
[[nodiscard]] EnrollOutcome enroll_node(const tavrin::http::HttpClient& client, const EnrollInput& input);

// A host name prints at once; a "hostname" that takes longer is stuck.
inline constexpr std::chrono::milliseconds kHostnameTimeout{5000};

// The node's display name: the trimmed output of the program "hostname" found on PATH, run through `tools` like
// every other tool the shell reads. "dormiq-node" when it is missing or cannot start, prints nothing usable,
// prints more than the runner keeps, or does not end within `timeout`.
[[nodiscard]] std::string default_node_name(tavrin::platform::ToolRunner& tools,
                                            std::chrono::milliseconds timeout = kHostnameTimeout);
// The same with the system's tool runner.
[[nodiscard]] std::string default_node_name();
// The name from a captured "hostname" output (absent when the program could not be run).
[[nodiscard]] std::string node_name_from_output(const std::optional<std::string>& output);

inline constexpr uint16_t kAgentPort = 9100;
// The in-use sentence (always naming 9100) for an address-in-use error, else the error's own text.
[[nodiscard]] std::string agent_bind_error_text(const std::error_code& error);

[[nodiscard]] TrustDomain self_device_trust_domain(std::string_view owner_id);

}  // namespace dormiq
