#include "dormiq-core/agent/agent_handle.h"

namespace dormiq {

std::shared_ptr<HealthFlag> new_health_flag() { return std::make_shared<HealthFlag>(); }

std::shared_ptr<ShutdownSignal> new_agent_slot() { return std::make_shared<ShutdownSignal>(); }

void stop_agent(AgentSlot& slot, tavrin::AppState& state) {
  std::optional<AgentHandle> handle;
  {
    std::lock_guard lock(slot.mutex);
    handle = std::exchange(slot.agent, std::nullopt);
    if (handle) {
      handle->shutdown_signal->notify_waiters();
      handle->health_flag->clear();
    }
  }
  state.agent.write()->agent_port.reset();
  // Outside every lock: the stop waits for requests under way, and a revocation must not wait behind it.
  if (handle) handle->server_task.stop_and_join();
}

}  // namespace dormiq
