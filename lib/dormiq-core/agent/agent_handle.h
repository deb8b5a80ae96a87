#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "state/app_state.h"

namespace dormiq {

// The agent's kill switch: while false the agent takes no jobs. Made true; only ever set back to false.
class HealthFlag {
 public:
  bool get() const {
    std::lock_guard lock(mutex_);
    return healthy_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    healthy_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool healthy_ = true;
};

// Wakes every task waiting at the moment it is signalled; leaves nothing for later waiters.
class ShutdownSignal {
 public:
  void notify_waiters() {
    std::lock_guard lock(mutex_);
    ++generation_;
    cv_.notify_all();
  }
  // Waits for the next signal or the time-out; true when signalled.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    const uint64_t seen = generation_;
    return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// A running agent: its server task and the shared signal and flag. Releasing it never cancels the task.
struct AgentHandle {
  AgentHandle(std::thread task, std::shared_ptr<ShutdownSignal> signal, std::shared_ptr<HealthFlag> flag)
      : server_task(std::move(task)), shutdown_signal(std::move(signal)), health_flag(std::move(flag)) {}
  AgentHandle(AgentHandle&&) = default;
  AgentHandle& operator=(AgentHandle&&) = default;
  ~AgentHandle() {
    if (server_task.joinable()) server_task.detach();
  }

  std::thread server_task;
  std::shared_ptr<ShutdownSignal> shutdown_signal;
  std::shared_ptr<HealthFlag> health_flag;
};

// At most one running agent, behind its own mutex.
struct AgentSlot {
  std::mutex mutex;
  std::optional<AgentHandle> agent;
};

// Takes the running agent out (waking its shutdown waiters and clearing its health), then clears the agent port.
void stop_agent(AgentSlot& slot, tavrin::AppState& state);

}  // namespace dormiq
