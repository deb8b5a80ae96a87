#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "state/app_state.h"

namespace dormiq {

struct AgentServerState;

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
  // Keeps a callback registered while it lives; see `subscribe`.
  class Subscription {
   public:
    Subscription(ShutdownSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    Subscription(Subscription&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (signal_) signal_->unsubscribe(id_);
    }

   private:
    ShutdownSignal* signal_;
    uint64_t id_;
  };

  void notify_waiters() {
    std::lock_guard lock(mutex_);
    ++generation_;
    cv_.notify_all();
    for (auto& [id, wake] : listeners_) wake();
  }
  // Waits for the next signal or the time-out; true when signalled.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    const uint64_t seen = generation_;
    return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }
  // For a task that waits on this signal together with other things: `wake` runs (under the signal's lock, so it
  // must only note the wake-up) at every signal until the subscription is dropped.
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    listeners_.emplace(id, std::move(wake));
    return Subscription(this, id);
  }

 private:
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};

// The thread that serves a running agent. `stop_and_join` ends its loop (the listener and every open connection
// close; requests under way get a short grace, not the rest of their run) and joins it; dropping the task without
// that leaves it running.
class ServerTask {
 public:
  ServerTask() = default;
  // A task that can only be left running.
  ServerTask(std::thread thread)  // NOLINT(google-explicit-constructor): a bare thread is a task without a stop
      : thread_(std::move(thread)) {}
  ServerTask(std::thread thread, std::function<void()> stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
  ServerTask(ServerTask&&) = default;
  ServerTask& operator=(ServerTask&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~ServerTask() { release(); }

  // A task without a stop is left running, as releasing it would.
  void stop_and_join() {
    if (!stop_) return;
    std::exchange(stop_, nullptr)();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void release() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::function<void()> stop_;
};

// A running agent: its server task, the shared signal and flag, and the routes' state.
struct AgentHandle {
  AgentHandle(ServerTask task, std::shared_ptr<ShutdownSignal> signal, std::shared_ptr<HealthFlag> flag,
              std::shared_ptr<AgentServerState> state = nullptr)
      : server_task(std::move(task)),
        shutdown_signal(std::move(signal)),
        health_flag(std::move(flag)),
        server_state(std::move(state)) {}
  AgentHandle(AgentHandle&&) = default;
  AgentHandle& operator=(AgentHandle&&) = default;

  ServerTask server_task;
  std::shared_ptr<ShutdownSignal> shutdown_signal;
  std::shared_ptr<HealthFlag> health_flag;
  std::shared_ptr<AgentServerState> server_state;
};

// At most one running agent, behind its own mutex.
struct AgentSlot {
  std::mutex mutex;
  std::optional<AgentHandle> agent;
};

// A new health flag, set to true. A new agent always gets its own: a flag that a revocation cleared stays with the
// agent it belonged to.
std::shared_ptr<HealthFlag> new_health_flag();
// A new shutdown signal with no waiters.
std::shared_ptr<ShutdownSignal> new_agent_slot();

// Takes the running agent out (waking its shutdown waiters and clearing its health), clears the agent port, then
// stops its server and waits for it (within a second, whatever its peers do), so the port is free again when this
// returns. Between the flag going false
// and the stop, runs are refused as "node unhealthy".
void stop_agent(AgentSlot& slot, tavrin::AppState& state);

}  // namespace dormiq
