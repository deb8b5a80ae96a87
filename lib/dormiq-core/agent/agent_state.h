#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dormiq-core/agent/admission.h"
#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_stats.h"
#include "dormiq-core/agent/job_executor.h"
#include "dormiq-core/agent/model_allowlist.h"
#include "dormiq-core/keys/node_keys.h"

namespace dormiq {

// Secret bytes that are wiped when their holder goes away; copies wipe their own storage too.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void wipe();
  std::vector<uint8_t> bytes_;
};

// What the agent knows about its node. The run route copies it whole for each job; the flag and the signal stay
// shared with the live record, and the signing key is shared read-only (wiped when the last holder drops it).
struct AgentContext {
  std::string node_id;
  SecretBytes box_private;  // the node's X25519 secret, 32 bytes
  std::string model_server_base;
  TrustDomain trust_domain;
  std::optional<std::string> scheduler_url;  // base for job heartbeats; none sends none
  std::shared_ptr<HealthFlag> health_flag;
  std::shared_ptr<ShutdownSignal> shutdown_signal;
  std::shared_ptr<const SigningKey> signing_key;
  double heartbeat_interval_seconds = 1.0;
};

// The state every route of a running agent shares.
struct AgentServerState {
  AgentServerState(std::shared_ptr<AgentStats> stats_, std::shared_ptr<JobExecutor> executor_,
                   ModelAllowlist allowlist_, AgentContext context_)
      : stats(std::move(stats_)),
        executor(std::move(executor_)),
        allowlist(std::move(allowlist_)),
        context(std::move(context_)) {}

  std::shared_ptr<AgentStats> stats;
  std::shared_ptr<JobExecutor> executor;
  std::mutex allowlist_mutex;
  ModelAllowlist allowlist;
  mutable std::shared_mutex context_mutex;
  AgentContext context;
};

// A copy of the context taken under its read lock.
AgentContext snapshot_context(const AgentServerState& state);

// Replaces the node id and, with it, the trust domain's owner and label, in one write.
void set_agent_node_id(AgentServerState& state, std::string node_id);

}  // namespace dormiq
