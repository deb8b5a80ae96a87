#pragma once

namespace tavrin::platform {

// Whether a Secret Service is on the user's session bus (running, or startable on demand). False when there is
// no session bus at all. Tells "this machine has no credential store" apart from a store that refused.
[[nodiscard]] bool secret_service_on_bus();

}  // namespace tavrin::platform
