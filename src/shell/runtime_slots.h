#pragma once

#include <memory>

#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_stats.h"

namespace tavrin {

// Runtime handles the model and network commands share beside AppState.
struct RuntimeSlots {
  std::shared_ptr<dormiq::AgentStats> agent_stats;
  dormiq::AgentSlot agent;  // the running job agent, when the join flow started one
};

}  // namespace tavrin
