/*
 * Tests the agent's lifecycle pieces. init_agent_stats gives a fresh, empty record on each call.
 * stop_agent takes a running agent out of its slot, wakes ShutdownSignal waiters, lowers the
 * health flag and clears the published port. ShutdownSignal keeps no notification for waiters that
 * come after it.
 */
#include <gtest/gtest.h>

#include <future>

#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_stats.h"

namespace dormiq {
namespace {

using namespace std::chrono_literals;

TEST(AgentStats, StartsEmpty) {
  const auto before = std::chrono::steady_clock::now();
  auto stats = init_agent_stats();
  EXPECT_EQ(stats->credit.credit_day, "");
  EXPECT_EQ(stats->credit.credit_cents_total, 0);
  EXPECT_EQ(stats->credit.jobs_today, 0u);
  EXPECT_FALSE(stats->last_job_at);
  EXPECT_TRUE(stats->models.empty());
  EXPECT_EQ(stats->last_receipt_hash, "");
  EXPECT_FALSE(stats->last_job_started);
  EXPECT_EQ(stats->receipts_written, 0);
  EXPECT_EQ(stats->inflight_count, 0);
  EXPECT_GE(stats->started_at, before);
  EXPECT_NE(init_agent_stats(), stats);  // a new record each time
}

TEST(StopAgent, TakesTheAgentOutWakesItsWaitersAndClearsThePort) {
  auto state = tavrin::new_app_state();
  AgentSlot slot;
  auto signal = std::make_shared<ShutdownSignal>();
  auto flag = std::make_shared<HealthFlag>();
  std::promise<void> waiting;
  // The waiter blocks on its own thread and reports whether it was woken within 10 s. The promise
  // and the 50 ms sleep make it likely, though not certain, that it is blocked before stop_agent
  // notifies.
  auto woken = std::async(std::launch::async, [&] {
    waiting.set_value();
    return signal->wait_for(10s);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let the waiter block
  std::promise<void> release_task;
  // The agent's thread waits on release_task, which is set only after the checks below.
  slot.agent.emplace(std::thread([f = release_task.get_future()]() mutable { f.wait(); }), signal, flag);
  state->agent.write()->agent_port = 47000;

  stop_agent(slot, *state);
  EXPECT_TRUE(woken.get());
  EXPECT_FALSE(flag->get());
  EXPECT_FALSE(slot.agent);
  EXPECT_FALSE(state->agent.read()->agent_port);
  release_task.set_value();  // the task was left running, not cancelled

  // Without a running agent only the port is cleared.
  state->agent.write()->agent_port = 47001;
  // With the slot already empty, stop_agent still clears the port.
  stop_agent(slot, *state);
  EXPECT_FALSE(state->agent.read()->agent_port);
}

TEST(ShutdownSignal, LeavesNothingForLaterWaiters) {
  ShutdownSignal signal;
  // A notification with nobody waiting is not remembered, so the wait below times out after 20 ms
  // and returns false.
  signal.notify_waiters();
  EXPECT_FALSE(signal.wait_for(20ms));
}

}  // namespace
}  // namespace dormiq
