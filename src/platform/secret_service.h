#pragma once

namespace tavrin::platform {

// What the user's session bus says about a Secret Service.
enum class SecretService {
  Present,         // owned, or startable on demand
  Absent,          // the bus answered, and nobody owns org.freedesktop.secrets nor can start it
  BusUnreachable,  // no answer from the bus (no address, a stale one, a bus that does not reply)
};

// Tells "this machine has no credential store" apart from a store that failed: only Absent means there is none.
// A bus that cannot be reached proves nothing, so callers treat it as a failing store.
[[nodiscard]] SecretService probe_secret_service();

}  // namespace tavrin::platform
