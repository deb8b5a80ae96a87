// Holds the agent's fixed port 9100: run it inside a private network namespace (unshare -n), as the other
// fixed-port tests are.
#include "network_fixture.h"
#include "shell/contribute_switch.h"

namespace tavrin {
namespace {

// The check runs at compile time, so a build with the switch off fails here instead of running
// these tests against a disabled client.
static_assert(DORMIQ_CONTRIBUTE_ENABLED, "this executable tests the switched-on network client");

TEST(AgentPortHeld, JoinEndsWithTheInUseTextBeforeEnrolling) {
  // Holding 9100 before the Machine exists makes the agent start fail; the assertion stops the
  // test if something else already owns the port.
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", 9100)) << "port 9100 is not free here";
  std::thread serving([&] { holder.listen_after_bind(); });
  while (!holder.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  testing::Machine m;
  m.deps->agent_port = 9100;
  m.sign_in("t");
  m.standins.script("/v1/nodes/register", {{200, testing::NetworkStandins::register_reply(m.standins.base())}});
  m.standins.script("/v1/nodes/enroll", {{200, R"({"node_id":"n","accepted":true})"}});
  // Registration happens first, so register is asked exactly once; the port failure then ends the
  // flow before enroll, leaving neither the agent port nor the joined flag set.
  auto joined = enroll_and_join(*m.deps, *m.state, *m.slots);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "port 9100 is in use — is the standalone Dormiq app running? Close it and retry");
  EXPECT_EQ(m.standins.requests_to("/v1/nodes/register").size(), 1u);
  EXPECT_TRUE(m.standins.requests_to("/v1/nodes/enroll").empty());
  EXPECT_FALSE(m.state->agent.read()->agent_port);
  EXPECT_FALSE(m.state->settings.read()->joined);

  // Stopping the holder lets listen_after_bind return, so the join below finishes.
  holder.stop();
  serving.join();
}

}  // namespace
}  // namespace tavrin
