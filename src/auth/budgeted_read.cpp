#include "auth/budgeted_read.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include "common/log.h"

namespace tavrin::auth {

BlockingRunner detached_thread_runner() {
  return [](std::function<void()> job) {
    std::thread([job = std::move(job)] {
      pthread_setname_np(pthread_self(), "qz-blocking");
      job();
    }).detach();
  };
}

namespace {

struct Waiter {
  BudgetedSessionReader::Answer answer;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> answered = false;
};

struct Load {
  std::vector<std::shared_ptr<Waiter>> waiters;
  // session_write_generation() when the reader began the load.
  uint64_t generation = 0;
};

}  // namespace

struct BudgetedSessionReader::State {
  std::chrono::milliseconds budget;
  // Never held while an answer runs, a line is logged or the store is called. Taken before the session
  // store's own bookkeeping lock (session_write_generation), never after it.
  std::mutex mutex;
  std::condition_variable deadlines_changed;
  std::condition_variable load_wanted;
  std::shared_ptr<Load> running;                 // the load the reader is on, until it answers
  std::shared_ptr<Load> next;                    // a load waiting for the reader to take it up
  std::vector<std::shared_ptr<Waiter>> waiting;  // callers whose budget the timer watches
  bool reader_started = false;
  bool stopping = false;
};

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string blocked_line(std::chrono::milliseconds budget) {
  return "login_keychain_read_blocked budget_ms=" + std::to_string(budget.count()) +
         " reason=os_keychain_read_did_not_return likely_cause=keychain_acl_prompt_or_locked_keychain"
         " impact=boot_falls_back_to_login_screen boot_gated=false";
}

}  // namespace

namespace {

void finish(BudgetedSessionReader::State& state, const std::shared_ptr<Load>& load,
            std::optional<RiraveSession> session, std::optional<std::string> failure) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state.mutex);
    if (state.running == load) state.running.reset();
    waiters = std::move(load->waiters);
  }
  for (const auto& waiter : waiters) {
    if (waiter->answered.exchange(true)) continue;  // its budget ran out first
    if (failure) {
      log_line("login_keychain_read_task_failed reason=" + *failure);
      log_line(blocked_line(state.budget));
      waiter->answer(std::nullopt);
    } else {
      waiter->answer(session);
    }
  }
}

void watch_budgets(BudgetedSessionReader::State& state) {
  std::unique_lock lock(state.mutex);
  while (!state.stopping) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Waiter>> expired;
    std::erase_if(state.waiting, [&](const std::shared_ptr<Waiter>& w) {
      if (w->answered) return true;
      if (w->deadline > now) return false;
      expired.push_back(w);
      return true;
    });
    if (!expired.empty()) {
      lock.unlock();
      for (const auto& waiter : expired) {
        if (waiter->answered.exchange(true)) continue;  // the load answered at the same moment: it wins
        log_line(blocked_line(state.budget));
        waiter->answer(std::nullopt);
      }
      lock.lock();
      continue;
    }
    if (state.waiting.empty()) {
      state.deadlines_changed.wait(lock);
    } else {
      auto next = std::min_element(state.waiting.begin(), state.waiting.end(),
                                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
      state.deadlines_changed.wait_until(lock, (*next)->deadline);
    }
  }
}

// The one reader of the stored session: loads one at a time, for as long as the reader object lives. Its store
// call may outlive the object (a store that never answers), so it owns its share of the state.
void read_sessions(const std::shared_ptr<BudgetedSessionReader::State>& state,
                   const std::shared_ptr<const SessionStore>& store) {
  pthread_setname_np(pthread_self(), "qz-session-read");
  for (;;) {
    std::shared_ptr<Load> load;
    {
      std::unique_lock lock(state->mutex);
      state->load_wanted.wait(lock, [&] { return state->stopping || state->next; });
      if (state->stopping) return;
      load = std::move(state->next);
      load->generation = session_write_generation();
      state->running = load;
    }
    std::optional<RiraveSession> session;
    std::optional<std::string> failure;
    try {
      session = store->load();
    } catch (...) {
      failure = failure_text(std::current_exception());
    }
    try {
      finish(*state, load, std::move(session), std::move(failure));
    } catch (...) {
      // An answer that throws is its caller's fault; the reader serves the next caller all the same.
    }
  }
}

}  // namespace

BudgetedSessionReader::BudgetedSessionReader(std::shared_ptr<const SessionStore> store, BlockingRunner blocking,
                                             std::chrono::milliseconds budget)
    : store_(std::move(store)), blocking_(std::move(blocking)), state_(std::make_shared<State>()) {
  state_->budget = budget;
  timer_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "qz-login-budget");
    watch_budgets(*state);
  });
}

BudgetedSessionReader::~BudgetedSessionReader() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->deadlines_changed.notify_all();
  state_->load_wanted.notify_all();
  timer_.join();
}

void BudgetedSessionReader::read_async(Answer answer) {
  auto waiter = std::make_shared<Waiter>();
  waiter->answer = std::move(answer);
  waiter->deadline = std::chrono::steady_clock::now() + state_->budget;
  std::shared_ptr<Load> queued;
  bool start_reader = false;
  bool timer_idle = false;
  {
    std::lock_guard lock(state_->mutex);
    // A load under way answers a new caller only while no save or clear has begun or ended since it began:
    // otherwise it may hold what a logout that has already answered removed. A load not yet begun will see all.
    std::shared_ptr<Load> load = state_->next;
    if (!load && state_->running && state_->running->generation == session_write_generation()) load = state_->running;
    if (!load) load = queued = state_->next = std::make_shared<Load>();
    load->waiters.push_back(waiter);
    // Every budget is the same length, so a new deadline is never earlier than one the timer already waits for.
    timer_idle = state_->waiting.empty();
    state_->waiting.push_back(waiter);
    start_reader = !state_->reader_started;
    state_->reader_started = true;
  }
  if (timer_idle) state_->deadlines_changed.notify_all();
  if (!queued) return;
  state_->load_wanted.notify_one();
  if (!start_reader) return;
  try {
    blocking_([state = state_, store = store_] { read_sessions(state, store); });
  } catch (...) {
    // No thread for the reader: the same outcome as a load that failed; the next caller tries again.
    {
      std::lock_guard lock(state_->mutex);
      state_->reader_started = false;
      if (state_->next == queued) state_->next.reset();
    }
    finish(*state_, queued, std::nullopt, failure_text(std::current_exception()));
  }
}

std::optional<RiraveSession> BudgetedSessionReader::read() {
  auto answered = std::make_shared<std::promise<std::optional<RiraveSession>>>();
  auto answer = answered->get_future();
  read_async([answered](std::optional<RiraveSession> session) { answered->set_value(std::move(session)); });
  return answer.get();
}

}  // namespace tavrin::auth
