// The task pool's close (queued work dropped, stuck workers not waited for) and the one-answer-at-a-time
// wrapper of a command.
#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "commands/command_table.h"
#include "support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate that work waits at until the test opens it; shared, so a detached worker may outlive the test body.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Counted before the lock is taken, so a test can poll it without the mutex and see a task
  // arrive while it is still blocked.
  std::atomic<int> waiting = 0;
  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    // The predicate makes the wait return at once if release already ran, and it absorbs spurious
    // wakeups.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Set under the lock so a waiter cannot check the flag, miss this change and then sleep
      // through the notification.
      open = true;
    }
    cv.notify_all();
  }
};

TEST(TaskPool, RunsWorkOnEveryWorker) {
  TaskPool pool("t-pool", 3);
  // Held by shared pointer and captured by value, so every task keeps the gate alive for as long
  // as it runs.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([gate] { gate->wait(); }));
  // All three run at once: none waits behind another.
  EXPECT_TRUE(testing::wait_until([&] { return gate->waiting == 3; }));
  EXPECT_EQ(pool.running(), 3u);
  gate->release();
  // True here means every worker was joined before the deadline.
  EXPECT_TRUE(pool.finish(Clock::now() + 5s));
}

TEST(TaskPool, CloseDropsQueuedWorkAndDoesNotWaitForAStuckWorker) {
  auto pool = std::make_unique<TaskPool>("t-pool", 1);
  auto gate = std::make_shared<Gate>();
  auto ran_after = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(pool->post([gate] { gate->wait(); }));
  // The single worker is now stuck, so the five posts below can only queue.
  ASSERT_TRUE(testing::wait_until([&] { return gate->waiting == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->post([ran_after] { ++*ran_after; }));

  const auto start = Clock::now();
  EXPECT_FALSE(pool->finish(start + 100ms));
  const auto took = Clock::now() - start;
  // The time must be at least 100 ms and under 300 ms: finish waits for its deadline but not for
  // the stuck worker.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 300ms);
  // After finish, the closed pool refuses new work.
  EXPECT_FALSE(pool->post([ran_after] { ++*ran_after; }));
  pool.reset();  // the destructor does not wait for the detached worker either

  gate->release();
  // Gives the released worker time to pick up queued work, if any were left.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*ran_after, 0) << "queued work ran after the close";
}

TEST(TaskPool, FinishJoinsWorkersThatEndInTime) {
  TaskPool pool("t-pool", 2);
  std::promise<void> done;
  ASSERT_TRUE(pool.post([&] {
    std::this_thread::sleep_for(30ms);
    done.set_value();
  }));
  // Waiting for running() to reach 1 makes sure finish is called while the 30 ms task is still in
  // flight.
  ASSERT_TRUE(testing::wait_until([&] { return pool.running() == 1; }));
  EXPECT_TRUE(pool.finish(Clock::now() + 5s));
  // Ready with no wait shows that finish joined the task rather than returning early.
  EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
}

TEST(TaskPool, AThrowingTaskLeavesTheWorkerServing) {
  TaskPool pool("t-pool", 1);
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  // The one worker reaching the counter after the throw shows it kept serving.
  EXPECT_TRUE(testing::wait_until([&] { return ran == 1; }));
  EXPECT_TRUE(pool.finish(Clock::now() + 5s));
}

// The commands here never read their context.
struct NoContext {};

TEST(SharingOneAnswer, CallsDuringARunningCallShareItsAnswer) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> bodies = 0;
  auto spec = sharing_one_answer(
      CommandSpec<NoContext>{"status", RunOn::Async, [&, gate](const NoContext&, const CommandArgs&, ReplyFn reply) {
                               // n numbers each run of the body, so a reply shows which run
                               // produced it.
                               const int n = ++bodies;
                               gate->wait();
                               reply(std::string("answer ") + std::to_string(n));
                             }});
  TaskPool pool("t-pool", 4);
  auto table = CommandTable<NoContext>::create({std::move(spec)}, [&](std::function<void()> work) {
                 (void)pool.post(std::move(work));
               }).value();

  std::mutex mutex;
  std::vector<Reply> answers;
  auto call = [&] {
    // ASSERT inside this lambda only returns from the lambda, so a failed invoke does not stop the
    // test body.
    ASSERT_TRUE(table.invoke("status", nlohmann::json::object(), {}, [&](Reply r) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(r));
    }));
  };
  for (int i = 0; i < 6; ++i) call();
  ASSERT_TRUE(testing::wait_until([&] { return gate->waiting == 1; }));
  std::this_thread::sleep_for(50ms);  // the other five have reached the table's tasks by now
  EXPECT_EQ(bodies, 1);
  // The later callers hold no worker while they wait.
  EXPECT_TRUE(testing::wait_until([&] { return pool.running() == 1; }));
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 6;
  }));
  // All six replies carry run 1, so only one body ran.
  for (const auto& a : answers) EXPECT_EQ(a, Reply("answer 1"));

  // Once answered, the next call runs the body again.
  call();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 7;
  }));
  // Run 2 shows the shared call was cleared once it answered.
  EXPECT_EQ(answers.back(), Reply("answer 2"));
  EXPECT_TRUE(pool.finish(Clock::now() + 5s));
}

TEST(CommandRoutes, ARoutedCommandRunsOnItsOwnRunner) {
  std::vector<std::string> general, routed;
  auto spec = [](std::string name) {
    return CommandSpec<NoContext>{
        std::move(name), RunOn::Async,
        replying<NoContext>([](const NoContext&, const CommandArgs&) -> Reply { return std::string("null"); })};
  };
  // Both runners run work inline, so the counts are final as soon as invoke returns.
  auto table = CommandTable<NoContext>::create({spec("slow"), spec("quick")}, [&](std::function<void()> work) {
                 general.push_back("task");
                 work();
               }).value();
  EXPECT_TRUE(table.route("slow", [&](std::function<void()> work) {
    routed.push_back("task");
    work();
  }));
  EXPECT_FALSE(table.route("absent", [](std::function<void()>) {}));
  for (const char* name : {"slow", "quick", "slow"}) table.invoke(name, nlohmann::json::object(), {}, [](Reply) {});
  // Both "slow" calls went to the routed runner and only "quick" to the general one. The unknown
  // name was refused by route.
  EXPECT_EQ(routed.size(), 2u);
  EXPECT_EQ(general.size(), 1u);
}

}  // namespace
}  // namespace tavrin
