#include "auth/budgeted_read.h"

#include <pthread.h>

#include <exception>
#include <thread>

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

BudgetedSessionReader::BudgetedSessionReader(std::shared_ptr<const SessionStore> store, BlockingRunner blocking,
                                             std::chrono::milliseconds budget)
    : store_(std::move(store)), blocking_(std::move(blocking)), budget_(budget) {}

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

}  // namespace

std::optional<RiraveSession> BudgetedSessionReader::read() {
  std::shared_future<std::optional<RiraveSession>> load;
  {
    std::lock_guard lock(mutex_);
    const bool running =
        running_.valid() && running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!running) {
      auto promise = std::make_shared<std::promise<std::optional<RiraveSession>>>();
      running_ = promise->get_future().share();
      try {
        blocking_([promise, store = store_] {
          try {
            promise->set_value(store->load());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
      } catch (...) {
        // The job could not even start (no thread): the same outcome as a job that failed.
        promise->set_exception(std::current_exception());
      }
    }
    load = running_;
  }
  const std::string blocked_line = "login_keychain_read_blocked budget_ms=" + std::to_string(budget_.count()) +
                                   " reason=os_keychain_read_did_not_return"
                                   " likely_cause=keychain_acl_prompt_or_locked_keychain"
                                   " impact=boot_falls_back_to_login_screen boot_gated=false";
  if (load.wait_for(budget_) != std::future_status::ready) {
    log_line(blocked_line);
    return std::nullopt;
  }
  try {
    return load.get();
  } catch (...) {
    log_line("login_keychain_read_task_failed reason=" + failure_text(std::current_exception()));
    log_line(blocked_line);
    return std::nullopt;
  }
}

}  // namespace tavrin::auth
