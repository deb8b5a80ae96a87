/*
 * Wipes secret bytes on reassignment and destruction, and reads and rewrites the shared agent
 * context under its reader-writer lock.
 */
#include "dormiq-core/agent/agent_state.h"

#include <sodium.h>

namespace dormiq {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // The old contents are zeroed before being replaced, so they do not linger in memory.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

AgentContext snapshot_context(const AgentServerState& state) {
  std::shared_lock lock(state.context_mutex);
  return state.context;
}

void set_agent_node_id(AgentServerState& state, std::string node_id) {
  std::unique_lock lock(state.context_mutex);
  auto& domain = state.context.trust_domain;
  domain.owner_id = node_id;
  // Owner and label change under one exclusive lock, so a snapshot never sees the new owner with
  // the old label.
  domain.label = trust_domain_label(domain.kind, domain.owner_id, domain.customer_id);
  state.context.node_id = std::move(node_id);
}

}  // namespace dormiq
