#pragma once

#include <functional>
#include <memory>

#include "dormiq-core/keys/key_storage.h"
#include "platform/credential_store.h"

namespace dormiq {

// The "dormiq" / "node-keys-v1" entry of a credential store. A store that cannot be reached counts as absent
// only when `store_present` says this machine has none; otherwise it is a refusal.
[[nodiscard]] std::shared_ptr<KeyEntry> credential_key_entry(std::shared_ptr<tavrin::platform::CredentialStore> store,
                                                             std::function<bool()> store_present);

// The places of this machine: the system credential store, HOME and the owner-only file writer.
[[nodiscard]] KeyPlaces system_key_places();

}  // namespace dormiq
