#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "keystore_gate/keystore_gate.h"
#include "state/app_state.h"

namespace tavrin {

// The compute-sharing worker of this version: it looks at the settings and finishes at once.
[[nodiscard]] Status contribute_worker(const AppState& state);

// The read as the shell runs it: the machine's credential store and key file, the shell's log, and the
// compute-sharing worker on `spawn`'s runtime.
[[nodiscard]] KeystoreReadHooks system_keystore_hooks(std::shared_ptr<const AppState> state,
                                                      std::function<void(std::function<void()>)> spawn);

}  // namespace tavrin
