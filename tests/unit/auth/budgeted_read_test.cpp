/*
 * Tests BudgetedSessionReader, which reads the stored session through a SessionStore on a job
 * handed to a runner. It gives each caller at most a time budget, then answers nullopt and writes
 * one stderr line. The fixture seeds a FakeCredentialStore with the session JSON, and tests delay,
 * gate or count its get calls; a closed gate models a keychain that never returns. The tests pin
 * several rules: overlapping callers share one read instead of starting more, and a read begun
 * before a save or clear cannot answer later callers. A job that fails to run or to start is
 * logged before the blocked line.
 */
#include "auth/budgeted_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_credential_store.h"
#include "support/holding_credential_store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::auth {
namespace {

using namespace std::chrono_literals;
using Op = testing::FakeCredentialStore::Op;

const RiraveSession kSession{"u", "o", "a", "r"};

// The exact line written each time a caller's budget runs out; budget_ms is that caller's budget,
// 5000 for the default.
std::string blocked_line(int budget_ms) {
  return "[tavrin] login_keychain_read_blocked budget_ms=" + std::to_string(budget_ms) +
         " reason=os_keychain_read_did_not_return likely_cause=keychain_acl_prompt_or_locked_keychain "
         "impact=boot_falls_back_to_login_screen boot_gated=false\n";
}

class BudgetedReadTest : public ::testing::Test {
 protected:
  // Seeds the keyring entry the reader looks up, so any read that returns finds kSession.
  BudgetedReadTest() {
    std::string text;
    write_session_json(kSession, text);
    fake_->put("com.pellisk.tavrin", "rirave-session", text);
  }

  BudgetedSessionReader reader(std::chrono::milliseconds budget) {
    return BudgetedSessionReader(store_, detached_thread_runner(), budget);
  }

  testing::TempDir home_;
  std::shared_ptr<testing::FakeCredentialStore> fake_ = std::make_shared<testing::FakeCredentialStore>();
  // The second argument supplies the data-home directory; a fresh temp dir keeps each test's files
  // apart.
  std::shared_ptr<const SessionStore> store_ =
      std::make_shared<const SessionStore>(fake_, [dir = home_.path()] { return dir; });
};

// A 1500 ms delay under a 3000 ms budget: the answer arrives in time, so no line is written.
TEST_F(BudgetedReadTest, SlowAnswerWithinTheBudgetIsTheSession) {
  fake_->set_delay(Op::Get, 1500ms);
  auto r = reader(3000ms);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.read(), kSession);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An absent entry is answered promptly with nullopt and is not a blocked read, so stderr stays
// empty.
TEST_F(BudgetedReadTest, NothingStoredIsNullWithoutALine) {
  (void)fake_->delete_password("com.pellisk.tavrin", "rirave-session");
  auto r = reader(kSessionReadBudget);
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.read(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Built without a budget, the reader uses its default, which the logged line shows as 5000 ms; the
// measured wait must fall between 5 and 8 s.
TEST_F(BudgetedReadTest, StoreThatNeverAnswersCostsTheFiveSecondBudgetAndOneLine) {
  fake_->close_gate(Op::Get);
  BudgetedSessionReader r(store_, detached_thread_runner());
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.read(), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The store answers later: nothing more is logged.
  fake_->open_gate(Op::Get);
  // Opening the gate lets the abandoned read finish. Waiting for its call and a further 100 ms
  // gives any late logging time to show up before stderr is checked.
  ASSERT_TRUE(testing::wait_until([&] { return fake_->calls(Op::Get) == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), blocked_line(5000));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
}

// With the gate closed, two 200 ms reads each time out, yet the store sees a single get: the
// second caller joins the read still in flight.
TEST_F(BudgetedReadTest, LaterCallersWaitOnTheSameBlockedRead) {
  fake_->close_gate(Op::Get);
  auto r = reader(200ms);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.read(), std::nullopt);
  EXPECT_EQ(r.read(), std::nullopt);
  EXPECT_EQ(fake_->calls(Op::Get), 1);
  // Each caller logged its own wait.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), blocked_line(200) + blocked_line(200));

  // Once that read has answered, the next caller starts a fresh one and sees the store's current content.
  fake_->open_gate(Op::Get);
  ::testing::internal::CaptureStderr();
  // Polls until a read returns the session, which needs the stuck read to have finished. The next
  // read must then issue a new get, shown by the call count rising by one.
  ASSERT_TRUE(testing::wait_until([&] { return r.read() == kSession; }));
  ::testing::internal::GetCapturedStderr();
  const int reads = fake_->calls(Op::Get);
  EXPECT_EQ(r.read(), kSession);
  EXPECT_EQ(fake_->calls(Op::Get), reads + 1);
}

TEST_F(BudgetedReadTest, AWaitingCallerGetsTheSharedReadsAnswer) {
  fake_->close_gate(Op::Get);
  auto r = reader(3000ms);
  std::optional<RiraveSession> first, second;
  std::thread a([&] { first = r.read(); });
  // b starts only after a's read has reached the store, so b joins it; the gate opens 100 ms later
  // and both receive the one answer.
  ASSERT_TRUE(testing::wait_until([&] { return fake_->calls(Op::Get) == 1; }));
  std::thread b([&] { second = r.read(); });
  std::this_thread::sleep_for(100ms);
  fake_->open_gate(Op::Get);
  a.join();
  b.join();
  EXPECT_EQ(first, kSession);
  EXPECT_EQ(second, kSession);
  EXPECT_EQ(fake_->calls(Op::Get), 1);
}

// Records the thread of every read.
class ThreadRecordingStore final : public platform::CredentialStore {
 public:
  // Forwards reads to the fake; set and delete succeed without doing anything.
  explicit ThreadRecordingStore(std::shared_ptr<testing::FakeCredentialStore> fake) : fake_(std::move(fake)) {}
  platform::CredentialResult<std::string> get_password(std::string_view service,
                                                       std::string_view account) const override {
    {
      std::lock_guard lock(mutex_);
      // Guarded because reads may come from several threads; the set keeps distinct ids, so its
      // size counts the threads that read.
      threads_.insert(std::this_thread::get_id());
    }
    return fake_->get_password(service, account);
  }
  platform::CredentialResult<void> set_password(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  platform::CredentialResult<void> delete_password(std::string_view, std::string_view) override { return {}; }
  size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::shared_ptr<testing::FakeCredentialStore> fake_;
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> threads_;
};

TEST_F(BudgetedReadTest, EveryReadRunsOnTheOneLongLivedReader) {
  auto recording = std::make_shared<ThreadRecordingStore>(fake_);
  auto store = std::make_shared<const SessionStore>(recording, [dir = home_.path()] { return dir; });
  std::atomic<int> threads_started = 0;
  // The runner counts the jobs it is asked to start. Four callers making 25 reads each must cause
  // one start, and every read must run on that one thread.
  BudgetedSessionReader r(store, [&](std::function<void()> job) {
    ++threads_started;
    detached_thread_runner()(std::move(job));
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) EXPECT_EQ(r.read(), kSession);
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(threads_started.load(), 1);
  EXPECT_EQ(recording->threads(), 1u);
}

// A job that throws logs its reason first; the caller then still gets nullopt and the blocked
// line, as for a timeout.
TEST_F(BudgetedReadTest, FailedJobLogsTheFailureThenTheBlockedLine) {
  auto store = std::make_shared<const SessionStore>(std::make_shared<testing::ThrowingCredentialStore>(),
                                                    [dir = home_.path()] { return dir; });
  BudgetedSessionReader r(store, detached_thread_runner(), 1000ms);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.read(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavrin] login_keychain_read_task_failed reason=store crashed\n" + blocked_line(1000));

  // A job that cannot even be started ends the same way.
  BudgetedSessionReader no_threads(store_, [](std::function<void()>) { throw std::runtime_error("no thread"); },
                                   1000ms);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(no_threads.read(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavrin] login_keychain_read_task_failed reason=no thread\n" + blocked_line(1000));
}

TEST_F(BudgetedReadTest, ACallerAfterASaveOrLogoutAnsweredIsNotAnsweredByAnEarlierRead) {
  const RiraveSession saved{"u", "o", "a-new", "r-new"};
  struct Case {
    const char* name;
    bool logout;                          // else a save
    bool copy_kept;                       // else the data home is a file, so no copy is ever kept
    std::optional<RiraveSession> newest;  // what the keyring and the next caller hold afterwards
  } cases[] = {
      {"logout", true, true, std::nullopt},
      {"save", false, false, saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path home = c.copy_kept ? dir.path() : dir.write("home-is-a-file", "");
    auto fake = std::make_shared<testing::FakeCredentialStore>();
    std::string text;
    write_session_json(kSession, text);
    fake->put("com.pellisk.tavrin", "rirave-session", text);
    if (c.copy_kept) dir.write("rirave_session.json", "{\"access_token\":\"a\",\"refresh_token\":\"r\"}");
    // A slow keyring: the first read has taken the entry's text but not answered yet.
    auto holding = std::make_shared<testing::HoldingCredentialStore>(fake);
    // The returned id is what wait_until_held and release take to find this held Get.
    const int slow_read = holding->hold(Op::Get, 1, testing::HoldingCredentialStore::When::After);
    auto store = std::make_shared<const SessionStore>(holding, [home] { return home; });
    BudgetedSessionReader r(store, detached_thread_runner(), 5000ms);

    // Wraps read_async's callback in a promise so each caller's answer can be awaited with a
    // timeout.
    auto answer_of = [&r] {
      auto answered = std::make_shared<std::promise<std::optional<RiraveSession>>>();
      r.read_async([answered](std::optional<RiraveSession> s) { answered->set_value(std::move(s)); });
      return answered->get_future();
    };
    auto earlier = answer_of();
    ASSERT_TRUE(holding->wait_until_held(slow_read));
    ::testing::internal::CaptureStderr();
    // The store's own stderr output is discarded, since it is not under test here.
    const Status call = c.logout ? store->clear() : store->save(saved);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(call.has_value()) << call.error();
    // Asked after the save or clear has returned, while the earlier read is still held; it must
    // not be answered with that read's older text.
    auto later = answer_of();
    holding->release(slow_read);
    // Compares sessions by refresh token, with "none" for no session: logout expects none, and
    // save expects r-new.
    auto refresh_of = [](const std::optional<RiraveSession>& s) { return s ? s->refresh_token : "none"; };
    const std::string newest = refresh_of(c.newest);
    ASSERT_EQ(later.wait_for(4s), std::future_status::ready);
    EXPECT_EQ(refresh_of(later.get()), newest);
    ASSERT_EQ(earlier.wait_for(4s), std::future_status::ready);
    auto entry = fake->peek("com.pellisk.tavrin", "rirave-session");
    // The keyring entry must hold the newest state too, so the held read finishing leaves the save
    // or clear in place.
    EXPECT_EQ(refresh_of(entry ? parse_session_json(*entry).value() : std::optional<RiraveSession>()), newest);
  }
}

}  // namespace
}  // namespace tavrin::auth
