#include "dormiq-core/agent/agent_stats.h"

namespace dormiq {

std::shared_ptr<AgentStats> init_agent_stats() { return std::make_shared<AgentStats>(); }

}  // namespace dormiq
