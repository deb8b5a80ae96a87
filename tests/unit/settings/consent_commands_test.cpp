/*
 * Tests the consent commands. revoke_consent stamps a revocation time from an injected clock, sets
 * the user pause, saves the settings store and signals a running agent. grant_consent and
 * decline_mesh only return the gate message. Each revoke test starts from a fixture with consent
 * granted, keys held in memory and an empty agent slot. It calls revoke_consent with the store
 * folder, slot, app state and clock, then checks memory, the reply, the file on disk and the
 * agent. When the save fails, memory keeps the change and the agent is left running.
 */
#include "settings/consent_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "settings/settings_commands.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

// Clock whose wall time is whatever the test puts in now_ms; the boot and steady times stay zero,
// and the tests only check values derived from unix_ms.
class FixedClock final : public Clock {
 public:
  int64_t unix_ms() const override { return now_ms; }
  std::chrono::nanoseconds since_boot() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  int64_t now_ms = 0;
};

constexpr int64_t kJune1 = 1780306205123;  // 2026-06-01T09:30:05.123Z
constexpr int64_t kJune2 = 1780358400000;  // 2026-06-02T00:00:00.000Z

// A granted consent in memory, a store in a temporary folder and an agent slot that the test may fill.
class RevokeConsentTest : public ::testing::Test {
 protected:
  // Sets joined, autostart and keys as well as an unrevoked consent, so the tests can see that
  // revocation leaves them alone and that keys leave the reply but stay in memory.
  RevokeConsentTest() {
    auto settings = state_->settings.write();
    settings->consent = DonorConsent{"2026-05-01T08:00:00Z", std::nullopt, "2026.06.1"};
    settings->joined = true;
    settings->autostart = true;
    settings->keys = NodeKeys{{1}, {2}, {3}, {4}};
    clock_.now_ms = kJune1;
  }

  // Fills the slot with an agent built from a default-constructed thread, which runs nothing, and
  // a fresh shutdown signal and health flag, so the test can watch what revoking does to them.
  void put_agent() {
    slot_.agent.emplace(std::thread(), std::make_shared<dormiq::ShutdownSignal>(),
                        std::make_shared<dormiq::HealthFlag>());
  }

  // Reads the `settings` member of the file on disk, which is what a new run would load.
  nlohmann::json stored_settings() const {
    return nlohmann::json::parse(read_text(tmp_.path() / "tavrin.settings.json")).at("settings");
  }

  TempDir tmp_;
  StoreFolder stores_{tmp_.path()};
  std::shared_ptr<AppState> state_ = new_app_state();
  dormiq::AgentSlot slot_;
  FixedClock clock_;
};

TEST_F(RevokeConsentTest, RevokesPausesPersistsAndStopsTheAgent) {
  struct Case {
    std::string name;
    bool agent;
  };
  // Both cases share one fixture, so the second revoke starts from the first one's revoked_at and
  // pause; the expected record is therefore built from the state read just before each call.
  for (const Case& c : {Case{"no agent", false}, Case{"running agent", true}}) {
    SCOPED_TRACE(c.name);
    slot_.agent.reset();
    if (c.agent) put_agent();
    const AppSettings before = *state_->settings.read();

    auto result = revoke_consent(stores_, slot_, *state_, clock_);
    ASSERT_THAT(result, IsOk());

    AppSettings expected = before;
    // The fixed clock's milliseconds, written as a UTC time that keeps the milliseconds.
    expected.consent.revoked_at = "2026-06-01T09:30:05.123Z";
    expected.policy.user_paused = true;
    EXPECT_EQ(*state_->settings.read(), expected) << "nothing else changes, keys stay in memory";
    expected.keys.reset();
    EXPECT_EQ(*result, expected) << "the reply carries no keys";
    EXPECT_EQ(stored_settings(), app_settings_to_value(expected));

    ASSERT_EQ(slot_.agent.has_value(), c.agent) << "the agent stays in its slot";
    if (c.agent) {
      // Revoking clears the health flag of an agent that was present.
      EXPECT_FALSE(slot_.agent->health_flag->get());
    }
  }
}

TEST_F(RevokeConsentTest, FiresTheShutdownSignalOfTheRunningAgent) {
  put_agent();
  auto signal = slot_.agent->shutdown_signal;
  // The waiter gives up after 10 seconds, so a signal that never fires fails the test instead of
  // hanging it.
  auto woken = std::async(std::launch::async, [signal] { return signal->wait_for(std::chrono::seconds(10)); });
  // The signal wakes only tasks already waiting; revoke again until the waiter has seen one.
  for (int i = 0; i < 500 && woken.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    ASSERT_THAT(revoke_consent(stores_, slot_, *state_, clock_), IsOk());
  EXPECT_TRUE(woken.get());
}

// A second revoke keeps granted_at and version and only moves revoked_at to the new clock time,
// both in the reply and in the file.
TEST_F(RevokeConsentTest, RevokingAgainRefreshesOnlyTheRevocationTime) {
  ASSERT_THAT(revoke_consent(stores_, slot_, *state_, clock_), IsOk());
  clock_.now_ms = kJune2;
  auto again = revoke_consent(stores_, slot_, *state_, clock_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->consent, (DonorConsent{"2026-05-01T08:00:00Z", "2026-06-02T00:00:00.000Z", "2026.06.1"}));
  EXPECT_EQ(stored_settings()["consent"]["revoked_at"], "2026-06-02T00:00:00.000Z");
}

TEST_F(RevokeConsentTest, SaveFailureKeepsTheChangeInMemoryAndLeavesTheAgentRunning) {
  put_agent();
  tmp_.write("tavrin.settings.json/x", "");  // the store file's place is taken by a folder
  auto result = revoke_consent(stores_, slot_, *state_, clock_);
  ASSERT_FALSE(result.has_value());
  // The store reports the failed read of its own path, so the error starts with `read` and that
  // path.
  EXPECT_TRUE(result.error().starts_with("read " + (tmp_.path() / "tavrin.settings.json").string() + ": "))
      << result.error();
  // The revocation and pause were put in memory before the save was tried, and the failure does
  // not undo them.
  EXPECT_EQ(state_->settings.read()->consent.revoked_at, "2026-06-01T09:30:05.123Z");
  EXPECT_TRUE(state_->settings.read()->policy.user_paused);
  ASSERT_TRUE(slot_.agent.has_value());
  EXPECT_TRUE(slot_.agent->health_flag->get());
}

// Both commands return the shared kContributeDisabledText as an error, and the constant must match
// this exact text.
TEST(ContributionGate, GrantAndDeclineOnlyAnswerTheGateText) {
  const std::string gate = "Contributing idle compute is not available in this version.";
  EXPECT_EQ(kContributeDisabledText, gate);
  EXPECT_THAT(grant_consent(), ErrorIs(gate));
  EXPECT_THAT(decline_mesh(), ErrorIs(gate));
}

}  // namespace
}  // namespace tavrin
