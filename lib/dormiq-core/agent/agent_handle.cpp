#include "dormiq-core/agent/agent_handle.h"

namespace dormiq {

void stop_agent(AgentSlot& slot, tavrin::AppState& state) {
  {
    std::lock_guard lock(slot.mutex);
    if (auto handle = std::exchange(slot.agent, std::nullopt)) {
      handle->shutdown_signal->notify_waiters();
      handle->health_flag->clear();
    }
  }
  state.agent.write()->agent_port.reset();
}

}  // namespace dormiq
