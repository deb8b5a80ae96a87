// The switched-on client with the machine's own side real: the job agent's server on its fixed port 9100, the host
// probe, the model server's list, the node name and the host choice; only the control plane, identity service,
// scheduler and model server are stand-ins. Holds port 9100: run it inside a private network namespace
// (unshare -n), as the other fixed-port tests are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/contribute_switch.h"
#include "network_fixture.h"
#include "onboarding/network_outside.h"
#include "platform/host_facts.h"
#include "platform/program_search.h"
#include "platform/tool_runner.h"
#include "support/reuse_address.h"
#include "support/scoped_env.h"

namespace tavrin {
namespace {

static_assert(DORMIQ_CONTRIBUTE_ENABLED, "this executable tests the switched-on network client");

using nlohmann::ordered_json;
using testing::NetworkStandins;

constexpr uint16_t kAgentPort = 9100;
constexpr std::string_view kInUse = "port 9100 is in use — is the standalone Dormiq app running? Close it and retry";

struct RealMachine : testing::Machine {
  RealMachine() {
    plug_in_job_agent(*deps, std::make_shared<HostProbe>(platform::system_tool_runner(), platform::make_host_facts(),
                                                         platform::find_program_in_path));
    // Still the real server; the recorder only keeps what each start asked for.
    deps->start_agent = [this](AgentStartRequest r) { return agents.start(std::move(r)); };
    deps->agent_port = kAgentPort;
    // The stand-in answers the model server's "/api/tags" too.
    deps->model_server_url = standins.base();
  }
  std::string scheduler() const { return standins.base() + "/"; }
};

// The agent's whole health reply on 9100, or null when nothing answers there.
nlohmann::json agent_health() {
  httplib::Client client("127.0.0.1", kAgentPort);
  client.set_connection_timeout(1);
  auto res = client.Get("/v1/health");
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body);
}

// Whether a new listener could take 0.0.0.0:9100 now.
bool agent_port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kAgentPort);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

TEST(RealAgent, JoinServesOn9100AsPendingThenAsTheNodeUntilLeave) {
  ASSERT_TRUE(agent_port_free()) << "port 9100 is not free here";
  testing::ScopedEnv advertised("ZELT_AGENT_HOST", " 192.0.2.7 ");
  RealMachine m;
  m.sign_in("t");
  m.standins.script("/v1/nodes/register", {{200, NetworkStandins::register_reply(m.scheduler())}});
  m.standins.script("/v1/nodes/enroll", {{200, R"({"node_id":"node-42","accepted":true})"}});
  m.standins.script("/api/tags", {{200, R"({"models":[{"name":"m1"},{"size":3},{"name":"m2"}]})"}});
  m.standins.script("/v1/nodes/*/heartbeat", {{204, ""}});
  nlohmann::json during_enroll;
  m.standins.on_request([&](const NetworkStandins::Recorded& r) {
    if (r.path == "/v1/nodes/enroll") during_enroll = agent_health();
  });

  auto joined = enroll_and_join(*m.deps, *m.state, *m.slots);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, "node-42");

  // The agent listened before the enrollment went out, as the provisional node.
  ASSERT_TRUE(during_enroll.is_object());
  EXPECT_EQ(during_enroll["node_id"], "pending");
  EXPECT_EQ(during_enroll["healthy"], true);

  const auto reg = m.standins.requests_to("/v1/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  const auto profile = ordered_json::parse(reg[0].body)["hardware_profile"];
  EXPECT_EQ(profile["os"], "linux");
  EXPECT_GT(profile["cpu_cores"].get<int>(), 0);
  EXPECT_GT(profile["ram_gb"].get<int>(), 0);

  const auto enroll = m.standins.requests_to("/v1/nodes/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  const auto e = ordered_json::parse(enroll[0].body);
  EXPECT_EQ(e["agent_port"], kAgentPort);
  EXPECT_EQ(e["host"], "192.0.2.7");
  EXPECT_EQ(e["capabilities"]["models"], ordered_json::array({"m1", "m2"}));
  EXPECT_EQ(e["capabilities"]["os"], "linux");
  EXPECT_FALSE(e["node_name"].get<std::string>().empty());
  // The flow asked for the list (no warm models yet), then the agent for its served models.
  EXPECT_EQ(m.standins.requests_to("/api/tags").size(), 2u);

  const auto after = agent_health();
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["node_id"], "node-42");
  EXPECT_EQ(after["models"], nlohmann::json::array({"m1", "m2"}));
  EXPECT_EQ(m.state->agent.read()->agent_port, kAgentPort);
  EXPECT_EQ(m.stored_settings()["warm_models"], nlohmann::json::array({"m1", "m2"}));

  ASSERT_TRUE(leave_mesh(*m.deps, *m.state, *m.slots));
  EXPECT_EQ(m.standins.requests_to("/v1/nodes/node-42/heartbeat").size(), 1u);
  EXPECT_TRUE(agent_health().is_null());
  EXPECT_TRUE(agent_port_free());
  EXPECT_FALSE(m.state->agent.read()->agent_port);
  {
    std::lock_guard lock(m.slots->agent.mutex);
    EXPECT_FALSE(m.slots->agent.agent);
  }

  // The port is the agent's again on the next join.
  auto again = enroll_and_join(*m.deps, *m.state, *m.slots);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(agent_health()["node_id"], "node-42");
  EXPECT_EQ(m.agents.started().size(), 2u);
}

TEST(RealAgent, Port9100HeldByAnotherListenerGivesTheInUseText) {
  struct Case {
    std::string name;
    std::function<Status(RealMachine&)> run;
    size_t registrations;
  };
  const std::vector<Case> cases = {
      {"join",
       [](RealMachine& m) -> Status {
         m.sign_in("t");
         TRY(enroll_and_join(*m.deps, *m.state, *m.slots));
         return {};
       },
       1},
      {"contribute worker",
       [](RealMachine& m) {
         {
           auto s = m.state->settings.write();
           s->joined = true;
           s->node_id = "node-1";
           s->scheduler_url = m.scheduler();
         }
         return contribute_worker(*m.deps, *m.state, *m.slots);
       },
       0},
  };
  httplib::Server holder;
  // Connections an earlier agent served may still sit in TIME_WAIT on the port.
  testing::reuse_address(holder);
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", kAgentPort)) << "port 9100 is not free here";
  std::thread serving([&] { holder.listen_after_bind(); });
  while (!holder.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  for (const auto& c : cases) {
    RealMachine m;
    m.standins.script("/v1/nodes/register", {{200, NetworkStandins::register_reply(m.scheduler())}});
    m.standins.script("/v1/nodes/enroll", {{200, R"({"node_id":"n","accepted":true})"}});
    auto done = c.run(m);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), kInUse) << c.name;
    EXPECT_EQ(m.standins.requests_to("/v1/nodes/register").size(), c.registrations) << c.name;
    EXPECT_TRUE(m.standins.requests_to("/v1/nodes/enroll").empty()) << c.name;
    EXPECT_EQ(m.settings_file(), "") << c.name;
    EXPECT_FALSE(m.state->agent.read()->agent_port) << c.name;
    std::lock_guard lock(m.slots->agent.mutex);
    EXPECT_FALSE(m.slots->agent.agent) << c.name;
  }
  holder.stop();
  serving.join();
}

}  // namespace
}  // namespace tavrin
