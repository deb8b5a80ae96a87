// Runs against the network client as the product builds it: contributing switched off.
#include "network_fixture.h"
#include "dormiq-core/model_manager/catalog/assessment.h"
#include "onboarding/network_commands.h"
#include "onboarding/product_network.h"
#include "platform/host_facts.h"
#include "platform/program_search.h"
#include "platform/tool_runner.h"
#include "settings/consent_commands.h"
#include "commands/contribute_switch.h"
#include "support/scoped_env.h"

namespace tavrin {
namespace {

// Fails the build if this executable is compiled with the contribute switch on, so it only ever
// exercises the switched-off client.
static_assert(!DORMIQ_CONTRIBUTE_ENABLED, "this executable tests the product's network client");

// Passed to every command invocation; it carries the shared app state and the runtime slots the
// commands would act on.
struct Context {
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
};

// The exact text every entry point must return while contributing is switched off.
constexpr std::string_view kRefusal = "Contributing idle compute is not available in this version.";

TEST(NetworkClientSwitchedOff, EveryEntryPointRefusesAndTouchesNothing) {
  struct Case {
    std::string name;
    std::function<void(testing::Machine&)> arrange;
  };
  // The three starting states run from signed out to fully joined with keys and a scheduler URL,
  // to show the refusal does not depend on how far the user got.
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
    // A successful register reply is scripted, so any request that slipped through would succeed
    // and appear in requests() instead of failing unseen.
    m.standins.script("/v1/nodes/register", {{200, testing::NetworkStandins::register_reply(m.standins.base())}});
    c.arrange(m);
    // Settings are persisted first, so file_before matches the arranged state and any later write
    // changes the comparison.
    ASSERT_TRUE(m.deps->persist_settings(*m.state->settings.read()));
    const std::string file_before = m.settings_file();
    const AppSettings memory_before = clone_app_settings(*m.state->settings.read());

    // The executor runs each job inline, so the reply callback has fired by the time invoke
    // returns.
    auto table = CommandTable<Context>::create(network_commands<Context>(m.deps), [](std::function<void()> w) { w(); });
    ASSERT_TRUE(table);
    // The second round checks that a refusal leaves nothing behind that would change the next
    // answer.
    for (int round = 0; round < 2; ++round) {
      for (const std::string name : {"auto_join_mesh", "leave_mesh_cmd", "get_mesh_view"}) {
        std::optional<Reply> reply;
        ASSERT_TRUE(
            table->invoke(name, nlohmann::json::object(), Context{m.state, m.slots}, [&](Reply r) { reply = r; }));
        ASSERT_TRUE(reply) << name;
        // A Reply that converts to false carries an error.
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
    // After both rounds: nothing was sent, no agent start was asked, no port was recorded,
    // autostart and keys were untouched, and settings on disk and in memory are unchanged.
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

// No flow reaches them in this build, but the product's dependencies carry the machine's real side all the same.
TEST(NetworkClientSwitchedOff, ProductDependenciesPlugInTheRealJobAgentAndHost) {
  testing::TempDir home;
  auto stores = std::make_shared<StoreFolder>(home.path());
  // A login service factory that always fails; autostart is not reached in this test.
  auto login = []() -> Result<std::shared_ptr<StartAtLogin>> { return error("not here"); };
  auto probe = std::make_shared<HostProbe>(platform::system_tool_runner(), platform::make_host_facts(),
                                           platform::find_program_in_path);
  testing::NetworkStandins standins;
  auto deps = product_network_deps(stores, login, std::make_shared<auth::SessionServices>(),
                                   std::make_shared<testing::FixedClock>(), probe, standins.base());
  EXPECT_EQ(deps->model_server_url, standins.base());
  EXPECT_EQ(deps->agent_port, 9100);

  standins.script("/api/tags", {{200, R"({"models":[{"name":"a"},{"name":7},{"name":"b"}]})"}});
  // The trailing slashes on the base URL are tolerated, and entries whose name is not a string are
  // dropped: 7 is skipped, leaving a and b.
  EXPECT_EQ(deps->list_local_models(standins.base() + "//"), (std::vector<std::string>{"a", "b"}));

  const HostFacts facts = deps->probe_host(true);
  // The profile must be the one derived from the probed capacity.
  EXPECT_EQ(facts.profile, dormiq::hardware_profile_from_capacity(facts.capacity));
  EXPECT_GT(facts.capacity.cpu_cores, 0u);
  EXPECT_TRUE(facts.assessment.ollama_installed);
  EXPECT_FALSE(deps->node_name().empty());
  {
    // Surrounding spaces and the newline are trimmed, and the variable wins over the scheduler
    // URL's host; the braces end the override before the agent starts.
    testing::ScopedEnv advertised("ZELT_AGENT_HOST", "  192.0.2.9\n");
    EXPECT_EQ(deps->choose_agent_host("https://sched.example/"), "192.0.2.9");
  }

  // The agent server itself, on a loopback port of its own.
  AgentStartRequest request;
  request.identity.node_id = "node-5";
  request.identity.model_server_base = standins.base();
  request.identity.health_flag = dormiq::new_health_flag();
  request.identity.shutdown_signal = dormiq::new_agent_slot();
  request.stats = dormiq::init_agent_stats();
  // Port 0 lets the OS pick a free loopback port instead of the product's 9100.
  request.port = 0;
  auto started = deps->start_agent(request);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(testing::agent_health_node_id(started->port), "node-5");
  // Once the task is stopped and joined, nothing answers on that port.
  started->task.stop_and_join();
  EXPECT_EQ(testing::agent_health_node_id(started->port), "");
}

}  // namespace
}  // namespace tavrin
