#pragma once

namespace tavrin {

// Which engine the window may be handed to: the child start-up started and the stack holds, the engine of an
// earlier run that start-up found owning its port and reused, or none (the port is a stranger's).
enum class EngineSource { None, Started, Reused };

}  // namespace tavrin
