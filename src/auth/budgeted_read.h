#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "auth/session.h"

namespace tavrin::auth {

// Runs blocking work (credential-store calls, file locks) away from the task pool's threads.
using BlockingRunner = std::function<void(std::function<void()>)>;

// A named detached thread per job, so a store call that never returns holds only its own thread.
[[nodiscard]] BlockingRunner detached_thread_runner();

inline constexpr std::chrono::milliseconds kSessionReadBudget{5000};

// The session read for the boot page and for refresh. The credential store can hang on an unanswered prompt or a
// locked keyring, so the load runs as a blocking job and each caller gets an answer within its budget; a caller
// whose budget runs out logs "login_keychain_read_blocked …" and goes on as if nobody were signed in. Loads run
// one at a time on one long-lived reader thread (started through `blocking` at the first read): while a load is
// still running, later callers are answered by that same load (each with its own budget) instead of queueing
// behind it or starting another thread that would block in the same place — unless a save or clear of this
// process has begun or ended since that load began: then they wait for the next load, which begins after it.
class BudgetedSessionReader {
 public:
  using Answer = std::function<void(std::optional<RiraveSession>)>;

  BudgetedSessionReader(std::shared_ptr<const SessionStore> store, BlockingRunner blocking,
                        std::chrono::milliseconds budget = kSessionReadBudget);
  ~BudgetedSessionReader();
  BudgetedSessionReader(const BudgetedSessionReader&) = delete;
  BudgetedSessionReader& operator=(const BudgetedSessionReader&) = delete;

  // Answers exactly once, on the load's thread when it finishes in time, else on the reader's timer thread when
  // the budget has passed. Returns at once.
  void read_async(Answer answer);
  // Waits for that answer.
  [[nodiscard]] std::optional<RiraveSession> read();

  struct State;  // defined with the implementation

 private:

  std::shared_ptr<const SessionStore> store_;
  BlockingRunner blocking_;
  // Shared with the jobs, which may outlive the reader while a store call hangs.
  std::shared_ptr<State> state_;
  std::thread timer_;
};

}  // namespace tavrin::auth
