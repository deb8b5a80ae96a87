#include "shell/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "common/log.h"

namespace tavrin {

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable wake;   // workers: work arrived, or the pool closed
  std::condition_variable ended;  // close(): a worker left
  std::deque<std::function<void()>> queue;
  bool closed = false;
  size_t running = 0;
  size_t live = 0;
};

namespace {

void work_loop(const std::shared_ptr<TaskPool::State>& state) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      if (state->closed) break;
      work = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->running;
    }
    try {
      work();
    } catch (const std::exception& e) {
      log_fmt("task failed: {}", e.what());
    } catch (...) {
      log_line("task failed");
    }
    // Released before the count drops: what the work captured may hold the last reference to a reply.
    work = nullptr;
    std::lock_guard lock(state->mutex);
    --state->running;
  }
  std::lock_guard lock(state->mutex);
  --state->live;
  state->ended.notify_all();
}

}  // namespace

TaskPool::TaskPool(std::string thread_name, size_t threads) : state_(std::make_shared<State>()) {
  if (thread_name.size() > 15) thread_name.resize(15);
  for (size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->live;
    }
    threads_.emplace_back([state = state_, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      work_loop(state);
    });
  }
}

TaskPool::~TaskPool() { (void)finish(std::chrono::steady_clock::time_point::max()); }

bool TaskPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(work));
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
  // Dropped outside the lock: their captures may run code of their own when released.
}

bool TaskPool::finish(std::chrono::steady_clock::time_point deadline) {
  close();
  // The last holder of the pool may be work running on one of its own workers: that worker cannot wait for
  // itself, so every worker is let go.
  const bool on_worker = std::any_of(threads_.begin(), threads_.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (on_worker) {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.detach();
    return false;
  }
  // Already finished: the workers were joined, or let go and are waited for no more.
  if (std::none_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.joinable(); })) {
    std::lock_guard lock(state_->mutex);
    return state_->live == 0;
  }
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    auto all_left = [&] { return state_->live == 0; };
    // The largest time point would overflow the clock's conversion in wait_until.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->ended.wait(lock, all_left);
      all_ended = true;
    } else {
      all_ended = state_->ended.wait_until(lock, deadline, all_left);
    }
  }
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (all_ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return all_ended;
}

size_t TaskPool::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace tavrin
