/*
 * Builds the hooks that connect the keystore gate to the machine's credential store, the shell's
 * log and the caller's runtime.
 */
#include "keystore_gate/system_read.h"

#include "common/log.h"
#include "dormiq-core/keys/system_key_places.h"

namespace tavrin {

Status contribute_worker(const AppState& state) {
  // Copies the settings under the read lock, which is released at once.
  [[maybe_unused]] const AppSettings settings = *state.settings.read();
  return {};
}

KeystoreReadHooks system_keystore_hooks(std::shared_ptr<const AppState> state,
                                        std::function<void(std::function<void()>)> spawn) {
  KeystoreReadHooks hooks;
  hooks.load = [] { return dormiq::load_or_create_node_keys(dormiq::system_key_places()); };
  hooks.log = log_line;
  hooks.spawn = std::move(spawn);
  // The captured shared_ptr keeps the state alive until the worker runs.
  hooks.contribute = [state = std::move(state)] { return contribute_worker(*state); };
  return hooks;
}

}  // namespace tavrin
