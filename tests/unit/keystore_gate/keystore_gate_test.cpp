#include "keystore_gate/keystore_gate.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "keystore_gate/gate_sources.h"
#include "state/app_status.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

const NodeKeys kKeys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2),
                     std::vector<std::uint8_t>(32, 3), std::vector<std::uint8_t>(32, 4)};

const std::string kStarted =
    "keystore_read_started thread=qz-keystore service=dormiq account=node-keys-v1 blocking=false "
    "on_thread=background note=boot_never_waits_for_this";
const std::regex kBlockedLine(
    "keystore_read_blocked elapsed_ms=([0-9]+) reason=os_keystore_read_did_not_return "
    "likely_cause=keychain_acl_prompt_or_locked_keychain impact=node_keys_unavailable_heartbeat_deferred "
    "remedy=answer_the_keychain_prompt_or_unlock_the_login_keychain boot_gated=false");
const std::regex kCompletedLine("keystore_read_completed elapsed_ms=([0-9]+) source=os_keystore keys_installed=true");

// A load that returns only when the test lets it.
struct HeldLoad {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int calls = 0;
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    ++calls;
    changed.wait(lock, [&] { return released; });
  }
};

class KeystoreGateTest : public ::testing::Test {
 protected:
  ~KeystoreGateTest() override {
    held->release();
    // The gate's reader and watchdog threads are detached, and the reader posts its late-arrival work to this
    // fixture's pool after the load returns: wait until the last copy of the hooks is gone before the pool goes.
    std::weak_ptr<void> hooks_alive = hooks_token;
    hooks_token.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!hooks_alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(hooks_alive.expired()) << "a keystore read still runs after the test";
    pool.join();
  }

  KeystoreReadHooks hooks(std::function<dormiq::KeysResult<NodeKeys>()> load, std::chrono::milliseconds period) {
    KeystoreReadHooks h;
    h.load = std::move(load);
    h.watchdog_period = period;
    h.log = [log = log](std::string_view line) {
      {
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(line);
      }
      log->changed.notify_all();
    };
    h.spawn = [this, token = hooks_token](std::function<void()> work) { asio::post(pool, std::move(work)); };
    h.contribute = [this] { return contribute_result; };
    return h;
  }

  // Lines so far, once `ready` holds for them or the time-out passes.
  std::vector<std::string> lines_when(std::function<bool(const std::vector<std::string>&)> ready,
                                      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(log->mutex);
    log->changed.wait_for(lock, timeout, [&] { return ready(log->lines); });
    return log->lines;
  }
  static int count(const std::vector<std::string>& lines, const std::regex& pattern) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return std::regex_match(l, pattern); }));
  }
  static std::uint64_t elapsed_of(const std::string& line, const std::regex& pattern) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, pattern)) << line;
    return match.empty() ? 0 : std::stoull(match[1]);
  }

  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<HeldLoad> held = std::make_shared<HeldLoad>();
  Status contribute_result;
  asio::thread_pool pool{2};
  // Held by every copy of the hooks; expires once the gate's threads and their posted work are done with them.
  std::shared_ptr<int> hooks_token = std::make_shared<int>();
  std::shared_ptr<AppState> state = new_app_state();
  std::shared_ptr<KeystoreGate> gate = KeystoreGate::create();
};

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::string json_of(const KeystoreStatus& status) {
  std::string out;
  encode_keystore_status(status, out);
  return out;
}

TEST_F(KeystoreGateTest, BeforeTheStartNothingIsThere) {
  EXPECT_EQ(json_of(gate->status_snapshot()), R"({"state":"not_started"})");
  EXPECT_EQ(gate->explain_text(), "");
  EXPECT_EQ(gate->node_keys_snapshot(), std::nullopt);
}

TEST_F(KeystoreGateTest, QuickReadInstallsTheKeysWithoutABlockedReport) {
  const auto period = 1000ms;
  gate->start(state, hooks([] { return kKeys; }, period));
  auto lines = lines_when([](auto& l) { return l.size() >= 3; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kStarted);
  EXPECT_TRUE(std::regex_match(lines[1], kCompletedLine)) << lines[1];
  EXPECT_EQ(lines[2], "keystore_late_arrival_worker_started");

  EXPECT_EQ(gate->node_keys_snapshot(), kKeys);
  EXPECT_EQ(state->settings.read()->keys, kKeys);
  const auto status = gate->status_snapshot();
  ASSERT_TRUE(std::holds_alternative<KeystoreStatus::Ready>(status.kind));
  EXPECT_EQ(std::get<KeystoreStatus::Ready>(status.kind).elapsed_ms, elapsed_of(lines[1], kCompletedLine));
  EXPECT_EQ(gate->explain_text(), "");

  // Past the first period: the watchdog ended without a word.
  std::this_thread::sleep_for(period * 3 / 2);
  EXPECT_EQ(lines_when([](auto&) { return true; }, 0ms).size(), 3u);
  EXPECT_EQ(thread_names().count(kKeystoreWatchdogThreadName), 0u);

  // A second start does nothing.
  int loads = 0;
  gate->start(state, hooks([&] { ++loads; return kKeys; }, period));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(lines_when([](auto&) { return true; }, 0ms).size(), 3u);
}

TEST_F(KeystoreGateTest, ReadPastOnePeriodIsReportedOnceThenReady) {
  const auto period = 1000ms;
  gate->start(state, hooks(
                         [held = held] {
                           held->wait();
                           return dormiq::KeysResult<NodeKeys>(kKeys);
                         },
                         period));
  auto lines = lines_when([](auto& l) { return count(l, kBlockedLine) == 1; });
  ASSERT_EQ(count(lines, kBlockedLine), 1);
  const auto blocked_ms = elapsed_of(lines[1], kBlockedLine);
  EXPECT_GE(blocked_ms, 1000u);
  EXPECT_EQ(gate->status_snapshot(), blocked_keystore_status(blocked_ms));
  EXPECT_EQ(gate->node_keys_snapshot(), std::nullopt);
  std::this_thread::sleep_for(period * 3 / 10);  // the read takes 1.3 periods
  held->release();

  lines = lines_when([](auto& l) { return l.size() >= 4; });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[2], kCompletedLine)) << lines[2];
  EXPECT_GE(elapsed_of(lines[2], kCompletedLine), 1300u);
  EXPECT_EQ(lines[3], "keystore_late_arrival_worker_started");
  std::this_thread::sleep_for(period * 3 / 2);
  EXPECT_EQ(count(lines_when([](auto&) { return true; }, 0ms), kBlockedLine), 1);
  EXPECT_TRUE(std::holds_alternative<KeystoreStatus::Ready>(gate->status_snapshot().kind));
}

TEST_F(KeystoreGateTest, FailedLoadIsFinalAndInstallsNothing) {
  gate->start(state, hooks(
                         [] {
                           return dormiq::KeysResult<NodeKeys>(std::unexpected(dormiq::KeysError::unavailable(
                               "Couldn't access platform secure storage: Cannot unlock collection")));
                         },
                         200ms));
  auto lines = lines_when([](auto& l) { return l.size() >= 2; });
  ASSERT_GE(lines.size(), 2u);
  const std::regex failed(
      "keystore_read_failed elapsed_ms=([0-9]+) reason=keystore unavailable: Couldn't access platform secure "
      "storage: Cannot unlock collection keys_installed=false impact=node_keys_unavailable_heartbeat_deferred");
  EXPECT_TRUE(std::regex_match(lines[1], failed)) << lines[1];
  const auto elapsed = elapsed_of(lines[1], failed);
  const std::string reason = "keystore unavailable: Couldn't access platform secure storage: Cannot unlock collection";
  EXPECT_EQ(json_of(gate->status_snapshot()),
            R"({"state":"failed","elapsed_ms":)" + std::to_string(elapsed) + R"(,"reason":")" + reason + R"("})");
  EXPECT_EQ(gate->explain_text(), "This Mac's identity could not be read from the keychain (" + reason +
                                      "). Contribution stays off until that clears.");
  EXPECT_EQ(gate->node_keys_snapshot(), std::nullopt);
  EXPECT_EQ(state->settings.read()->keys, std::nullopt);

  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(lines_when([](auto&) { return true; }, 0ms).size(), 2u);  // no worker, no blocked report

  // Nothing left to wait for: the answer comes before the call returns.
  std::optional<std::optional<NodeKeys>> answer;
  gate->wait_for_node_keys(pool.get_executor(), 120s, [&](std::optional<NodeKeys> keys) { answer = keys; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(KeystoreGateTest, ALoadThatThrowsEndsAsAFailedRead) {
  struct Case {
    const char* name;
    std::function<dormiq::KeysResult<NodeKeys>()> load;
    std::string reason;
  };
  const Case cases[] = {
      {"out of memory", []() -> dormiq::KeysResult<NodeKeys> { throw std::bad_alloc(); },
       "keystore unavailable: key read failed: std::bad_alloc"},
      {"not a std::exception", []() -> dormiq::KeysResult<NodeKeys> { throw 42; },
       "keystore unavailable: key read failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto case_gate = KeystoreGate::create();
    auto case_state = new_app_state();
    const auto before = lines_when([](auto&) { return true; }, 0ms).size();
    case_gate->start(case_state, hooks(c.load, 10s));
    auto lines = lines_when([&](auto& l) { return l.size() >= before + 2; });
    ASSERT_GE(lines.size(), before + 2);
    EXPECT_TRUE(lines[before + 1].starts_with("keystore_read_failed elapsed_ms=")) << lines[before + 1];
    EXPECT_NE(lines[before + 1].find("reason=" + c.reason + " keys_installed=false"), std::string::npos)
        << lines[before + 1];
    const auto status = case_gate->status_snapshot();
    ASSERT_TRUE(std::holds_alternative<KeystoreStatus::Failed>(status.kind)) << json_of(status);
    EXPECT_EQ(std::get<KeystoreStatus::Failed>(status.kind).reason, c.reason);
    EXPECT_EQ(case_state->settings.read()->keys, std::nullopt);
  }
}

TEST_F(KeystoreGateTest, HangingReadIsReportedEveryPeriod) {
  const auto period = 200ms;
  gate->start(state, hooks(
                         [held = held] {
                           held->wait();
                           return dormiq::KeysResult<NodeKeys>(kKeys);
                         },
                         period));
  auto lines = lines_when([](auto& l) { return count(l, kBlockedLine) >= 3; });
  ASSERT_GE(count(lines, kBlockedLine), 3);
  std::uint64_t previous = 0;
  for (int i = 1; i <= 3; ++i) {
    const auto elapsed = elapsed_of(lines[i], kBlockedLine);
    EXPECT_GE(elapsed, static_cast<std::uint64_t>(i) * 200u);
    EXPECT_GT(elapsed, previous);
    previous = elapsed;
  }
  const auto names = thread_names();
  EXPECT_EQ(names.count(kKeystoreReaderThreadName), 1u);
  EXPECT_EQ(names.count(kKeystoreWatchdogThreadName), 1u);
  EXPECT_LE(std::string_view(kKeystoreWatchdogThreadName).size(), 15u);

  const auto status = gate->status_snapshot();
  ASSERT_TRUE(std::holds_alternative<KeystoreStatus::Blocked>(status.kind));
  EXPECT_GE(std::get<KeystoreStatus::Blocked>(status.kind).elapsed_ms, previous);
  // Whole seconds of a status a few periods old; the rounding itself is checked with a fixed status below.
  EXPECT_TRUE(std::regex_match(gate->explain_text(),
                               std::regex("Waiting [0-9]+s for macOS to release this Mac's identity .*")))
      << gate->explain_text();

  // The status reply embeds the gate's own status.
  GateSources sources(gate);
  const std::string reply = reply_app_status(build_app_status(*state, sources));
  EXPECT_NE(reply.find(R"("keystore":{"state":"blocked","elapsed_ms":)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("keystore_explain":"Waiting )"), std::string::npos) << reply;
  EXPECT_EQ(held->calls, 1);
}

TEST_F(KeystoreGateTest, WorkerErrorIsLoggedAndTheKeysStay) {
  contribute_result = error("mesh disabled");
  gate->start(state, hooks([] { return kKeys; }, 10s));
  auto lines = lines_when([](auto& l) { return l.size() >= 3; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "keystore_late_arrival_worker_skipped reason=mesh disabled");
  EXPECT_EQ(gate->node_keys_snapshot(), kKeys);
}

TEST_F(KeystoreGateTest, WaitForNodeKeys) {
  // Zero budget while the read runs: one look, no timer.
  gate->start(state, hooks(
                         [held = held] {
                           held->wait();
                           return dormiq::KeysResult<NodeKeys>(kKeys);
                         },
                         10s));
  std::optional<std::optional<NodeKeys>> answer;
  gate->wait_for_node_keys(pool.get_executor(), 0ms, [&](std::optional<NodeKeys> keys) { answer = keys; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);

  // A short budget runs out on the timer.
  std::promise<std::optional<NodeKeys>> short_wait;
  const auto began = std::chrono::steady_clock::now();
  gate->wait_for_node_keys(pool.get_executor(), 250ms, [&](auto keys) { short_wait.set_value(std::move(keys)); });
  auto short_answer = short_wait.get_future();
  ASSERT_EQ(short_answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(short_answer.get(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);

  // Keys arriving within the budget are handed over.
  std::promise<std::optional<NodeKeys>> long_wait;
  gate->wait_for_node_keys(pool.get_executor(), 120s, [&](auto keys) { long_wait.set_value(std::move(keys)); });
  auto long_answer = long_wait.get_future();
  EXPECT_EQ(long_answer.wait_for(300ms), std::future_status::timeout);
  held->release();
  ASSERT_EQ(long_answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(long_answer.get(), kKeys);
}

TEST(KeystoreStatusText, FiveFormsAndSentences) {
  struct Case {
    KeystoreStatus status;
    std::string json;
    std::string explain;
  };
  const Case cases[] = {
      {KeystoreStatus{}, R"({"state":"not_started"})", ""},
      {KeystoreStatus{KeystoreStatus::Pending{0}}, R"({"state":"pending","elapsed_ms":0})",
       "Reading this Mac's identity from the keychain."},
      {blocked_keystore_status(15999),
       R"({"state":"blocked","elapsed_ms":15999,"reason":"os_keystore_read_did_not_return","likely_cause":"keychain_acl_prompt_or_locked_keychain","impact":"node_keys_unavailable_heartbeat_deferred","remedy":"answer_the_keychain_prompt_or_unlock_the_login_keychain"})",
       "Waiting 15s for macOS to release this Mac's identity from the keychain — answer the keychain prompt (or "
       "unlock your login keychain) and contribution resumes on its own. Nothing else is broken."},
      {KeystoreStatus{KeystoreStatus::Ready{20004}}, R"({"state":"ready","elapsed_ms":20004})", ""},
      {KeystoreStatus{KeystoreStatus::Failed{7, "invalid stored keys"}},
       R"({"state":"failed","elapsed_ms":7,"reason":"invalid stored keys"})",
       "This Mac's identity could not be read from the keychain (invalid stored keys). Contribution stays off until "
       "that clears."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_of(c.status), c.json);
    EXPECT_EQ(keystore_explain_text_for(c.status), c.explain);
  }
  std::string appended = "x";
  encode_keystore_status(KeystoreStatus{}, appended);
  EXPECT_EQ(appended, R"(x{"state":"not_started"})");
}

// The process gate: one per process, started once.
TEST(ProcessKeystoreGate, StartsOnceForTheWholeProcess) {
  EXPECT_EQ(keystore_gate(), keystore_gate());
  EXPECT_EQ(json_of(keystore_status_snapshot()), R"({"state":"not_started"})");
  auto state = new_app_state();
  std::atomic<int> loads = 0;
  auto make_hooks = [&] {
    KeystoreReadHooks h;
    h.load = [&] {
      ++loads;
      return dormiq::KeysResult<NodeKeys>(kKeys);
    };
    h.log = [](std::string_view) {};
    h.spawn = [](std::function<void()> work) { work(); };
    h.contribute = [] { return Status(); };
    return h;
  };
  std::thread other([&] { start_keystore_read(state, make_hooks()); });
  start_keystore_read(state, make_hooks());
  other.join();
  asio::thread_pool waiter(1);
  std::promise<std::optional<NodeKeys>> waited;
  wait_for_node_keys(waiter.get_executor(), 10s, [&](auto keys) { waited.set_value(std::move(keys)); });
  EXPECT_EQ(waited.get_future().get(), kKeys);
  EXPECT_EQ(node_keys_snapshot(), kKeys);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(std::holds_alternative<KeystoreStatus::Ready>(keystore_status_snapshot().kind));
  EXPECT_EQ(keystore_explain_text(), "");
  waiter.join();
}

}  // namespace
}  // namespace tavrin
