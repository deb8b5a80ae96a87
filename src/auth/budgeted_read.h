#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/session.h"

namespace tavrin::auth {

// Runs blocking work (credential-store calls, file locks) away from the task pool's threads.
using BlockingRunner = std::function<void(std::function<void()>)>;

// A named detached thread per job, so a store call that never returns holds only its own thread.
[[nodiscard]] BlockingRunner detached_thread_runner();

inline constexpr std::chrono::milliseconds kSessionReadBudget{5000};

// The session read for the boot page and for refresh. The credential store can hang on an unanswered prompt or a
// locked keyring, so the load runs as a blocking job and each caller waits at most its budget; a caller that
// gives up logs "login_keychain_read_blocked …" and goes on as if nobody were signed in. While a load is still
// running, later callers wait on that same load (each with its own budget) instead of starting another thread
// that would block in the same place.
class BudgetedSessionReader {
 public:
  BudgetedSessionReader(std::shared_ptr<const SessionStore> store, BlockingRunner blocking,
                        std::chrono::milliseconds budget = kSessionReadBudget);

  [[nodiscard]] std::optional<RiraveSession> read();

 private:
  std::shared_ptr<const SessionStore> store_;
  BlockingRunner blocking_;
  std::chrono::milliseconds budget_;
  std::mutex mutex_;
  std::shared_future<std::optional<RiraveSession>> running_;
};

}  // namespace tavrin::auth
