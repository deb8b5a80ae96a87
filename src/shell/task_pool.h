#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

// A fixed set of named worker threads taking work from one queue. Unlike asio's pool it can be closed
// without waiting for its queue: work not yet begun is dropped, and a worker stuck in a call is left to
// finish on its own instead of holding up the exit.
class TaskPool {
 public:
  TaskPool(std::string thread_name, size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (and the work dropped) once the pool is closed.
  bool post(std::function<void()> work);

  // Drops the queued work and accepts no more; the running work goes on. Does not wait.
  void close();
  // close(), then waits until `deadline` for the running work to end. True when every worker has ended
  // (they are then joined); otherwise the rest are detached: they keep only the pool's shared state alive
  // and end when their current work returns.
  bool finish(std::chrono::steady_clock::time_point deadline);

  // Work that has been taken by a worker and not yet returned.
  size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin
