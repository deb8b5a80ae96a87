#include "webview/gtk/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::webview {
namespace {

// Records the thread that destroyed it.
struct Probe {
  explicit Probe(std::atomic<std::thread::id>& where) : destroyed_on(where) {}
  ~Probe() { destroyed_on = std::this_thread::get_id(); }
  std::atomic<std::thread::id>& destroyed_on;
};

// The test thread plays the main thread: it owns the default main context, as gtk_main's thread does.
class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
  void TearDown() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
  }
  std::atomic<std::thread::id> destroyed_on{};
};

TEST_F(MainThreadTest, LastCopyDroppedOnAnotherThreadIsDestroyedByTheMainLoop) {
  auto shared = shared_on_main(std::make_unique<Probe>(destroyed_on));
  std::thread worker([copy = std::move(shared)]() mutable { copy.reset(); });
  worker.join();
  EXPECT_EQ(destroyed_on.load(), std::thread::id{}) << "destroyed on the worker thread";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (destroyed_on.load() == std::thread::id{} && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

TEST_F(MainThreadTest, LastCopyDroppedOnTheMainThreadIsDestroyedAtOnce) {
  auto shared = shared_on_main(std::make_unique<Probe>(destroyed_on));
  std::thread worker([copy = shared] {});  // another thread held a copy and let it go first
  worker.join();
  shared.reset();
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tavrin::webview
