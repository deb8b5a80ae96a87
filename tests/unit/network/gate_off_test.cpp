// Runs against the network client as the product builds it: contributing switched off.
#include "network_fixture.h"
#include "onboarding/network_commands.h"
#include "settings/consent_commands.h"
#include "shell/contribute_switch.h"

namespace tavrin {
namespace {

static_assert(!DORMIQ_CONTRIBUTE_ENABLED, "this executable tests the product's network client");

struct Context {
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
};

constexpr std::string_view kRefusal = "Contributing idle compute is not available in this version.";

TEST(NetworkClientSwitchedOff, EveryEntryPointRefusesAndTouchesNothing) {
  struct Case {
    std::string name;
    std::function<void(testing::Machine&)> arrange;
  };
  const std::vector<Case> cases = {
      {"signed out", [](testing::Machine&) {}},
      {"signed in with consent", [](testing::Machine& m) { m.sign_in("t"); }},
      {"joined",
       [](testing::Machine& m) {
         m.sign_in("t");
         auto s = m.state->settings.write();
         s->joined = true;
         s->node_id = "node-1";
         s->keys = m.gate_keys;
         s->scheduler_url = m.standins.base();
       }},
  };
  for (const auto& c : cases) {
    testing::Machine m;
    m.standins.script("/v1/nodes/register", {{200, testing::NetworkStandins::register_reply(m.standins.base())}});
    c.arrange(m);
    ASSERT_TRUE(m.deps->persist_settings(*m.state->settings.read()));
    const std::string file_before = m.settings_file();
    const AppSettings memory_before = clone_app_settings(*m.state->settings.read());

    auto table = CommandTable<Context>::create(network_commands<Context>(m.deps), [](std::function<void()> w) { w(); });
    ASSERT_TRUE(table);
    for (int round = 0; round < 2; ++round) {
      for (const std::string name : {"auto_join_mesh", "leave_mesh_cmd", "get_mesh_view"}) {
        std::optional<Reply> reply;
        ASSERT_TRUE(
            table->invoke(name, nlohmann::json::object(), Context{m.state, m.slots}, [&](Reply r) { reply = r; }));
        ASSERT_TRUE(reply) << name;
        ASSERT_FALSE(*reply) << c.name << " " << name;
        EXPECT_EQ(reply->error(), kRefusal) << c.name << " " << name;
      }
      EXPECT_EQ(grant_consent().error(), kRefusal);
      EXPECT_EQ(decline_mesh().error(), kRefusal);
      // The workers end with success and log nothing.
      EXPECT_TRUE(contribute_worker(*m.deps, *m.state, *m.slots)) << c.name;
      std::vector<std::string> logged;
      mesh_worker_start(*m.deps, *m.state, *m.slots, [&](std::string_view line) { logged.emplace_back(line); });
      EXPECT_TRUE(logged.empty()) << c.name;
    }
    EXPECT_TRUE(m.standins.requests().empty()) << c.name;
    EXPECT_TRUE(m.agents.started().empty()) << c.name;
    EXPECT_FALSE(m.state->agent.read()->agent_port) << c.name;
    EXPECT_TRUE(m.autostart_calls.empty()) << c.name;
    EXPECT_TRUE(m.saved_keys.empty()) << c.name;
    EXPECT_EQ(m.settings_file(), file_before) << c.name;
    EXPECT_EQ(*m.state->settings.read(), memory_before) << c.name;
    std::lock_guard lock(m.slots->agent.mutex);
    EXPECT_FALSE(m.slots->agent.agent) << c.name;
  }
}

}  // namespace
}  // namespace tavrin
