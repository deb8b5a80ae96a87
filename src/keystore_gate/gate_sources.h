#pragma once

#include <memory>
#include <optional>
#include <string>

#include "keystore_gate/keystore_gate.h"
#include "settings/settings_commands.h"
#include "state/keystore_status.h"

namespace tavrin {

// The gate as the status reply and the settings reload see it: each call takes its own snapshot.
class GateSources final : public KeystoreStatusSource, public CachedNodeKeys {
 public:
  explicit GateSources(std::shared_ptr<const KeystoreGate> gate) : gate_(std::move(gate)) {}

  KeystoreStatus status_snapshot() const override { return gate_->status_snapshot(); }
  std::string explain_text() const override { return gate_->explain_text(); }
  std::optional<NodeKeys> cached_keys() const override { return gate_->node_keys_snapshot(); }

 private:
  std::shared_ptr<const KeystoreGate> gate_;
};

}  // namespace tavrin
