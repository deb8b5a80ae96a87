/*
 * Tests the shared application state and the status built from it. new_app_state yields settings,
 * agent and statistics parts, each reached through read() and write() guards. build_app_status
 * combines them with a keystore status source into an AppStatus, and reply_app_status writes that
 * as JSON text in a fixed member order. The cases cover start values, when consent counts as
 * active, how counters are copied, each keystore status form, not holding state locks while the
 * keystore is asked, and set_instant_off.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "state/app_status.h"

namespace tavrin {
namespace {

// The exact reply for a fresh state: sleeping, zero counters, no agent port, engine enabled but
// not running, and a keystore that has not started.
constexpr const char* kFreshStatus =
    R"({"state":"SLEEPING","activity_pct":0,"jobs_today":0,"tokens_today":0,"credit_cents_today":0,)"
    R"("credit_cents_total":0,"enrolled":false,"consent_active":false,"agent_port":null,"idle_seconds":0.0,)"
    R"("models":[],"inflight_count":0,"receipts_written":0,"engine_enabled":true,"engine_running":false,)"
    R"("keystore":{"state":"not_started"},"keystore_explain":""})";

// Spells out the start record in full: the default scheduler address, a policy with a 5-minute
// idle threshold and a 40 percent battery minimum, an empty consent version, the engine enabled
// and a minimum build of 1.
TEST(AppState, FreshStateHoldsTheStartValues) {
  auto state = new_app_state();
  AppSettings expected;
  expected.scheduler_url = "https://scheduler.dormiq.net";
  expected.policy = PolicyConfig{.idle_threshold_minutes = 5,
                                 .battery_min_percent = 40,
                                 .ac_only = false,
                                 .schedule_start_hour = std::nullopt,
                                 .schedule_end_hour = std::nullopt,
                                 .max_concurrent_jobs = 1,
                                 .user_paused = false,
                                 .instant_off = false};
  expected.consent = DonorConsent{.granted_at = std::nullopt, .revoked_at = std::nullopt, .version = ""};
  expected.engine_enabled = true;
  expected.min_allowed_build = 1;
  EXPECT_EQ(*state->settings.read(), expected);
  EXPECT_FALSE(state->agent.read()->agent_port.has_value());
  auto statistics = state->statistics.read();
  EXPECT_FALSE(statistics->counters.has_value());
  EXPECT_EQ(statistics->idle_seconds, 0.0);
  EXPECT_EQ(statistics->state_index, ContributionState::sleeping);
  EXPECT_EQ(statistics->activity_pct, 0);
}

TEST(AppStatus, FreshStateRepliesByteForByte) {
  auto state = new_app_state();
  EXPECT_EQ(reply_app_status(build_app_status(*state)), kFreshStatus);
}

// Consent counts as active only when it is granted, not revoked, and its version exactly equals
// the current one; a trailing space or an empty version fails.
TEST(AppStatus, ConsentActiveOnlyForCurrentGrantedUnrevokedConsent) {
  struct Case {
    std::string name;
    DonorConsent consent;
    bool active;
  };
  const std::vector<Case> cases = {
      {"granted, current", {"2026-06-01T00:00:00.000Z", std::nullopt, "2026.06.1"}, true},
      {"revoked", {"2026-06-01T00:00:00.000Z", "2026-06-02T00:00:00.000Z", "2026.06.1"}, false},
      {"other last digit", {"2026-06-01T00:00:00.000Z", std::nullopt, "2026.06.2"}, false},
      {"trailing space", {"2026-06-01T00:00:00.000Z", std::nullopt, "2026.06.1 "}, false},
      {"empty version", {"2026-06-01T00:00:00.000Z", std::nullopt, ""}, false},
      {"never granted", {std::nullopt, std::nullopt, "2026.06.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = new_app_state();
    // The write guard is a temporary, so its lock is released at the end of this statement, before
    // build_app_status reads the state.
    state->settings.write()->consent = c.consent;
    EXPECT_EQ(build_app_status(*state).consent_active, c.active);
  }
}

// Counts pass through at their extremes: jobs at 2^32 − 1, tokens at 2^64 − 1 and today's credit
// at 2^63 − 1. A negative inflight count of −3 is written as 0, but a negative credit total of −12
// is kept. enrolled follows joined, and engine_enabled follows the setting.
TEST(AppStatus, CopiesCountersAndRaisesNegativeCountsToZero) {
  auto state = new_app_state();
  {
    auto settings = state->settings.write();
    settings->joined = true;
    settings->engine_enabled = false;
  }
  {
    auto statistics = state->statistics.write();
    statistics->counters = ContributionCounters{.models = {"qwen3:8b", "m\"2"},
                                                .credit_cents_total = -12,
                                                .credit_cents_today = 9223372036854775807,
                                                .tokens_today = 18446744073709551615u,
                                                .inflight_count = -3,
                                                .receipts_written = 7,
                                                .jobs_today = 4294967295u};
    statistics->idle_seconds = 12.5;
    statistics->state_index = ContributionState::paused;
    statistics->activity_pct = 100;
  }
  state->agent.write()->agent_port = 9100;
  EXPECT_EQ(reply_app_status(build_app_status(*state)),
            R"({"state":"PAUSED","activity_pct":100,"jobs_today":4294967295,"tokens_today":18446744073709551615,)"
            R"("credit_cents_today":9223372036854775807,"credit_cents_total":-12,"enrolled":true,)"
            R"("consent_active":false,"agent_port":9100,"idle_seconds":12.5,"models":["qwen3:8b","m\"2"],)"
            R"("inflight_count":0,"receipts_written":7,"engine_enabled":false,"engine_running":false,)"
            R"("keystore":{"state":"not_started"},"keystore_explain":""})");

  // The state name follows state_index, written in capitals.
  state->statistics.write()->state_index = ContributionState::working;
  EXPECT_EQ(build_app_status(*state).state, "WORKING");
}

// A keystore source that reports one fixed status, along with the explanation that the shared
// helper gives for that status.
class FixedKeystore : public KeystoreStatusSource {
 public:
  explicit FixedKeystore(KeystoreStatus status) : status_(std::move(status)) {}
  KeystoreStatus status_snapshot() const override { return status_; }
  std::string explain_text() const override { return keystore_explain_text_for(status_); }

 private:
  KeystoreStatus status_;
};

// Each status variant writes its own JSON object holding only its members, plus an explanation;
// not started and ready explain nothing. A blocked wait of 7999 ms is described as 7s, so the
// seconds are truncated rather than rounded.
TEST(AppStatus, EmbedsEveryKeystoreStatusInItsFixedForm) {
  struct Case {
    KeystoreStatus status;
    std::string keystore_json;
    std::string explain;
  };
  const std::vector<Case> cases = {
      {{KeystoreStatus::NotStarted{}}, R"({"state":"not_started"})", ""},
      {{KeystoreStatus::Pending{1200}},
       R"({"state":"pending","elapsed_ms":1200})",
       "Reading this Mac's identity from the keychain."},
      {{KeystoreStatus::Blocked{7999, "slow", "a prompt", "no contribution", "answer it"}},
       R"({"state":"blocked","elapsed_ms":7999,"reason":"slow","likely_cause":"a prompt",)"
       R"("impact":"no contribution","remedy":"answer it"})",
       "Waiting 7s for macOS to release this Mac's identity from the keychain \xE2\x80\x94 answer the keychain prompt "
       "(or unlock your login keychain) and contribution resumes on its own. Nothing else is broken."},
      {{KeystoreStatus::Ready{42}}, R"({"state":"ready","elapsed_ms":42})", ""},
      {{KeystoreStatus::Failed{5, "denied"}},
       R"({"state":"failed","elapsed_ms":5,"reason":"denied"})",
       "This Mac's identity could not be read from the keychain (denied). Contribution stays off until that clears."},
  };
  auto state = new_app_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keystore_json);
    AppStatus status = build_app_status(*state, FixedKeystore(c.status));
    EXPECT_EQ(status.keystore, c.status);
    EXPECT_EQ(status.keystore_explain, c.explain);
    std::string text = reply_app_status(status);
    // The keystore and its explanation must be the last two members, and the explanation is
    // compared in its JSON-escaped form.
    std::string tail =
        R"("keystore":)" + c.keystore_json + R"(,"keystore_explain":)" + nlohmann::json(c.explain).dump() + "}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

// The keystore's own thread installs keys under the settings write lock; asking the gate while our read locks
// are held would let the two wait on each other.
class WritesSettingsWhenAsked : public KeystoreStatusSource {
 public:
  explicit WritesSettingsWhenAsked(AppState& state) : state_(state) {}
  // Starts a writer on another thread that takes the settings write lock, then waits up to 2
  // seconds for it. If the caller still held a read lock, the writer would stall and the flag
  // would drop to false.
  KeystoreStatus status_snapshot() const override {
    // The futures outlive this call, so a writer stuck behind our caller's locks fails the test instead of hanging.
    auto& writer =
        writers_.emplace_back(std::async(std::launch::async, [this] { state_.settings.write()->keys = NodeKeys{}; }));
    if (writer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) every_writer_finished = false;
    return KeystoreStatus{};
  }
  std::string explain_text() const override { return {}; }
  // Mutable because status_snapshot is const; the test reads it once the status has been built.
  mutable bool every_writer_finished = true;

 private:
  AppState& state_;
  mutable std::vector<std::future<void>> writers_;
};

TEST(AppStatus, AsksTheKeystoreWithoutHoldingStateLocks) {
  auto state = new_app_state();
  WritesSettingsWhenAsked keystore(*state);
  (void)build_app_status(*state, keystore);
  EXPECT_TRUE(keystore.every_writer_finished);
}

// instant_off is not part of the status text, so the reply after turning it on still equals the
// fresh reply; the second call turns it back off.
TEST(SetInstantOff, ChangesTheInMemoryPolicyAndRepliesWithTheStatus) {
  auto state = new_app_state();
  AppStatus status = set_instant_off(*state, true, NotStartedKeystore());
  EXPECT_TRUE(state->settings.read()->policy.instant_off);
  EXPECT_EQ(reply_app_status(status), kFreshStatus);
  (void)set_instant_off(*state, false, NotStartedKeystore());
  EXPECT_FALSE(state->settings.read()->policy.instant_off);
}

}  // namespace
}  // namespace tavrin
