// Runs against the network client built with the contribution switch on.
#include <sodium.h>

#include "commands/contribute_switch.h"
#include "network_fixture.h"
#include "support/hostile_files.h"

namespace tavrin {
namespace {

// The mirror of the switched-off executable: this one fails to build unless contributing is
// enabled.
static_assert(DORMIQ_CONTRIBUTE_ENABLED, "this executable tests the switched-on network client");

using nlohmann::ordered_json;
using testing::NetworkStandins;

constexpr int64_t kFarFuture = 4102444800;  // 2100-01-01: a token that never looks due

// ordered_json keeps insertion order, so this returns member names in the order they were sent,
// which lets tests check the field order of request bodies.
std::vector<std::string> member_names(const ordered_json& object) {
  std::vector<std::string> names;
  for (auto& [k, v] : object.items()) names.push_back(k);
  return names;
}

// Decodes the base64 signature, requires exactly 64 bytes, then checks a detached Ed25519
// signature of message against pk; a bad encoding or wrong length gives false.
bool verifies(const std::string& message, const std::string& signature_b64, const std::vector<uint8_t>& pk) {
  auto sig = decode_base64(signature_b64);
  return sig && sig->size() == 64 &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                     pk.data()) == 0;
}

// Adds to Machine a scheduler URL with a trailing slash, scripting for a successful register and
// enroll, and a shortcut for the join call.
struct JoinFlow : testing::Machine {
  std::string scheduler() const { return standins.base() + "/"; }
  void script_success(const std::string& node_id = "node-42") {
    standins.script("/v1/nodes/register", {{200, NetworkStandins::register_reply(scheduler())}});
    standins.script("/v1/nodes/enroll", {{200, R"({"node_id":")" + node_id + R"(","accepted":true})"}});
  }
  Result<std::string> join() { return enroll_and_join(*deps, *state, *slots); }
};

// Fixture for tests that need one machine; tests that loop over cases build a fresh JoinFlow for
// each case instead.
class JoinFlowTest : public ::testing::Test, public JoinFlow {};

TEST_F(JoinFlowTest, JoinsEndToEnd) {
  sign_in(testing::jwt_with_exp(kFarFuture));
  script_success();
  // A page-supplied record's keys are never the ones registered.
  std::array<uint8_t, 32> other{};
  // Zeroed secrets give keys that differ from gate_keys; the checks below expect gate_keys to be
  // registered and saved regardless.
  state->settings.write()->keys = dormiq::node_keys_from_secrets(other, other);
  std::string health_during_enroll;
  // Asks the agent for its health while the enroll request is in flight, which shows the agent is
  // already serving before enrollment finishes.
  standins.on_request([&](const NetworkStandins::Recorded& r) {
    if (r.path == "/v1/nodes/enroll")
      health_during_enroll =
          testing::agent_health_node_id(static_cast<uint16_t>(ordered_json::parse(r.body)["agent_port"].get<int>()));
  });

  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, "node-42");

  const auto reg = standins.requests_to("/v1/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  const auto body = ordered_json::parse(reg[0].body);
  EXPECT_EQ(body["ed25519_public_key"], dormiq::encode_base64_padded(gate_keys.sign_public));
  EXPECT_EQ(body["hardware_profile"]["box_public_key"], dormiq::encode_base64_padded(gate_keys.box_public));
  EXPECT_EQ(body["product"], "tavrin");
  ASSERT_EQ(saved_keys.size(), 1u);
  EXPECT_EQ(saved_keys[0], gate_keys);

  const auto enroll = standins.requests_to("/v1/nodes/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  const auto e = ordered_json::parse(enroll[0].body);
  // The enroll body must hold exactly these fields, in this order.
  EXPECT_EQ(member_names(e), (std::vector<std::string>{"token", "node_name", "box_pub", "sign_pub", "capabilities",
                                                       "host", "agent_port", "ollama_port"}));
  EXPECT_EQ(member_names(e["capabilities"]), (std::vector<std::string>{"os", "cpu_cores", "ram_gb", "gpus", "models"}));
  EXPECT_EQ(e["token"], "tok-1");
  // These values come from the Machine fixture's host facts and model list.
  EXPECT_EQ(e["node_name"], "test-host");
  EXPECT_EQ(e["host"], "10.0.0.5");
  EXPECT_EQ(e["ollama_port"], 11500);
  EXPECT_EQ(e["capabilities"]["models"], ordered_json::array({"llama3.2"}));
  // During enrollment the agent reports "pending" because no node id has been assigned yet.
  EXPECT_EQ(health_during_enroll, "pending");

  const auto stored = stored_settings();
  EXPECT_EQ(stored["joined"], true);
  EXPECT_EQ(stored["node_id"], "node-42");
  EXPECT_EQ(stored["enroll_token"], "tok-1");
  EXPECT_EQ(stored["scheduler_url"], scheduler());
  EXPECT_EQ(stored["autostart"], true);
  // Keys are never written to the settings file; they are saved once through saved_keys.
  EXPECT_FALSE(stored.contains("keys"));
  EXPECT_EQ(autostart_calls, std::vector<bool>{true});

  const uint16_t port = static_cast<uint16_t>(e["agent_port"].get<int>());
  // The same agent that said "pending" now reports the assigned id, and its port is recorded in
  // state.
  EXPECT_EQ(testing::agent_health_node_id(port), "node-42");
  EXPECT_EQ(state->agent.read()->agent_port, port);
  std::lock_guard lock(slots->agent.mutex);
  EXPECT_TRUE(slots->agent.agent.has_value());
}

// A 401 on register triggers one token refresh and one retry carrying the new access token; a
// second 401 ends the join with that reply's text.
TEST_F(JoinFlowTest, RejectedIdentityRefreshesOnceThenRegistersAgain) {
  struct Case {
    std::vector<NetworkStandins::Reply> register_replies;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{{401, "B"}, {200, ""}}, std::nullopt},
      {{{401, "B"}, {401, "B"}}, "registration rejected: status 401 Unauthorized: B"},
  };
  for (const auto& c : cases) {
    testing::NetworkStandins fresh;
    auto replies = c.register_replies;
    // The success reply has to name fresh's own base URL, which exists only once fresh is
    // constructed.
    if (replies[1].status == 200) replies[1].body = NetworkStandins::register_reply(fresh.base());
    fresh.script("/v1/nodes/register", replies);
    fresh.script("/v1/auth/refresh", {{200, R"({"access_token":"new-at","refresh_token":"r1"})"}});
    fresh.script("/v1/nodes/enroll", {{200, R"({"node_id":"n-1","accepted":true})"}});
    // Points identity and control plane at fresh, so the refresh call lands on the same standins
    // that record it.
    deps->auth_config = [&fresh] {
      auth::AuthConfig config;
      config.control_plane_url = fresh.base();
      config.identity_url = fresh.base();
      return config;
    };
    // Not due by its expiry: the refused token is refreshed all the same.
    sign_in(testing::jwt_with_exp(kFarFuture));
    auto joined = join();
    // nullopt on success and the error text on failure, so both cases compare against c.error.
    EXPECT_EQ(joined ? std::optional<std::string>() : std::optional(joined.error()), c.error);
    const auto reg = fresh.requests_to("/v1/nodes/register");
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(ordered_json::parse(reg[1].body)["identity_jwt"], "new-at");
    const auto refresh = fresh.requests_to("/v1/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(refresh[0].body)["refresh_token"], "r0");
    // Stops the agent and clears joined so the next case, on the same fixture, starts from not
    // joined.
    dormiq::stop_agent(slots->agent, *state);
    state->settings.write()->joined = false;
  }
}

TEST_F(JoinFlowTest, FailuresEndTheJoinAndLeaveNothingRunning) {
  struct Case {
    std::string name;
    std::function<void(JoinFlow&)> arrange;
    std::string error;
    // Empty means no path is checked.
    std::string never_asked = "";  // a path that must see no request
  };
  const std::vector<Case> cases = {
      {"signed out", [](JoinFlow&) {}, "please sign in first"},
      {"consent revoked",
       [](JoinFlow& f) {
         f.sign_in("t");
         // A revocation time blocks the join even though consent was once granted.
         f.state->settings.write()->consent.revoked_at = "2026-06-01T10:00:00.000Z";
       },
       "donor consent required before joining mesh"},
      {"no keys",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.keys_installed = false;
       },
       R"(node keys not available yet, cannot enroll: {"state":"failed"})"},
      {"consent never given, no choice file",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.state->settings.write()->consent.granted_at.reset();
       },
       "donor consent required before joining mesh"},
      {"consent never given, the choice file declines",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.state->settings.write()->consent.granted_at.reset();
         f.write_choice_file(R"({"contribution_choice":"decline"})");
       },
       "donor consent required before joining mesh"},
      {"consent never given, the choice file is a FIFO",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.state->settings.write()->consent.granted_at.reset();
         // A FIFO is put where the choice file is read; the join still ends with the consent
         // error.
         testing::make_hostile_file(testing::HostileFile::Fifo,
                                    f.home.path() / "Library/Application Support/Tavrin/settings.json");
       },
       "donor consent required before joining mesh"},
      {"consent never given, the choice file contributes: the flow goes on to the keys",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.state->settings.write()->consent.granted_at.reset();
         f.write_choice_file(R"({"contribution_choice":"contribute"})");
         f.keys_installed = false;
       },
       R"(node keys not available yet, cannot enroll: {"state":"failed"})"},
      {"403 without marker",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.standins.script("/v1/nodes/register", {{403, "nope"}});
       },
       "registration rejected: status 403 Forbidden: nope", "/v1/auth/refresh"},
      {"enrollment refused",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.script_success();
         // The 403 status wins over a body that claims the node was accepted.
         f.standins.script("/v1/nodes/enroll", {{403, R"({"node_id":"x","accepted":true})"}});
       },
       "enrollment rejected by the scheduler"},
      {"settings not saved",
       [](JoinFlow& f) {
         f.sign_in("t");
         f.script_success();
         // The persist error text is returned unchanged.
         f.deps->persist_settings = [](const AppSettings&) -> Status { return error("disk full"); };
       },
       "disk full"},
      {"remote scheduler over http",
       [](JoinFlow& f) {
         f.sign_in("t");
         // An http scheduler URL on a non-loopback host is refused before any enroll request.
         f.standins.script("/v1/nodes/register", {{200, NetworkStandins::register_reply("http://sched.example")}});
       },
       "refused service address (https required): http://sched.example", "/v1/nodes/enroll"},
  };
  for (const auto& c : cases) {
    JoinFlow f;
    c.arrange(f);
    auto joined = f.join();
    ASSERT_FALSE(joined) << c.name;
    EXPECT_EQ(joined.error(), c.error) << c.name;
    // Every failure leaves no agent answering, joined unset, no agent port, and no settings file
    // written.
    EXPECT_EQ(f.agents.answering(), 0) << c.name;
    EXPECT_FALSE(f.state->settings.read()->joined) << c.name;
    EXPECT_FALSE(f.state->agent.read()->agent_port) << c.name;
    EXPECT_EQ(f.settings_file(), "") << c.name;
    if (!c.never_asked.empty()) {
      EXPECT_TRUE(f.standins.requests_to(c.never_asked).empty()) << c.name;
    }
  }
}

TEST_F(JoinFlowTest, AlreadyJoinedBringsTheAgentUpOnceAndKeepsIt) {
  // An already joined node skips register and enroll: two joins send no request and start the
  // agent once, under the SELF_DEVICE trust label of its node id.
  sign_in("t");
  {
    auto s = state->settings.write();
    s->joined = true;
    s->node_id = "node-7";
    s->scheduler_url = scheduler();
  }
  for (int run = 0; run < 2; ++run) {
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(*joined, "node-7");
  }
  EXPECT_TRUE(standins.requests().empty());
  ASSERT_EQ(agents.started().size(), 1u);
  EXPECT_EQ(agents.started()[0].identity.trust_domain.label, "SELF_DEVICE:node-7");
  EXPECT_EQ(testing::agent_health_node_id(*state->agent.read()->agent_port), "node-7");
}

TEST_F(JoinFlowTest, ContributeWorkerStartsOnlyAJoinedConsentedUnpausedNode) {
  struct Case {
    std::string name;
    std::function<void(AppSettings&)> arrange;
    std::optional<std::string> error;
    bool starts;
  };
  // Only the first case starts an agent. A missing node id is the only case that returns an error;
  // the other skips end in success.
  const std::vector<Case> cases = {
      {"joined", [](AppSettings&) {}, std::nullopt, true},
      {"not joined", [](AppSettings& s) { s.joined = false; }, std::nullopt, false},
      {"paused", [](AppSettings& s) { s.policy.user_paused = true; }, std::nullopt, false},
      {"consent revoked", [](AppSettings& s) { s.consent.revoked_at = "x"; }, std::nullopt, false},
      {"no node id", [](AppSettings& s) { s.node_id.reset(); }, "missing node_id", false},
  };
  for (const auto& c : cases) {
    JoinFlow f;
    {
      auto s = f.state->settings.write();
      s->joined = true;
      s->node_id = "node-1";
      c.arrange(*s);
    }
    auto done = contribute_worker(*f.deps, *f.state, *f.slots);
    EXPECT_EQ(done ? std::optional<std::string>() : std::optional(done.error()), c.error) << c.name;
    EXPECT_EQ(f.agents.answering(), c.starts ? 1 : 0) << c.name;
  }
  // Missing keys make the worker fail, and mesh_worker_start logs that failure as a single skip
  // line.
  JoinFlow f;
  f.state->settings.write()->joined = true;
  f.state->settings.write()->node_id = "node-1";
  f.keys_installed = false;
  auto done = contribute_worker(*f.deps, *f.state, *f.slots);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), R"(node keys not available yet: {"state":"failed"})");
  std::vector<std::string> logged;
  mesh_worker_start(*f.deps, *f.state, *f.slots, [&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(logged,
            std::vector<std::string>{R"(mesh worker start skipped: node keys not available yet: {"state":"failed"})"});
}

TEST_F(JoinFlowTest, LeaveSendsSignedDrainingHeartbeatAndForgetsTheEnrollment) {
  struct Case {
    std::string name;
    std::optional<NetworkStandins::Reply> scheduler_reply;  // none: the scheduler is down
  };
  // The three cases cover the scheduler accepting, failing or being unreachable; leaving must
  // succeed in all of them.
  for (const Case& c : std::vector<Case>{{"accepted", NetworkStandins::Reply{204, ""}},
                                         {"server error", NetworkStandins::Reply{500, ""}},
                                         {"down", std::nullopt}}) {
    JoinFlow f;
    f.sign_in("t");
    // A node id with a space checks URL encoding: the recorded path is decoded while the target
    // keeps %20.
    f.script_success("node 9");
    ASSERT_TRUE(f.join()) << c.name;
    if (c.scheduler_reply) f.standins.script("/v1/nodes/*/heartbeat", {*c.scheduler_reply});
    // Points the scheduler at loopback port 1, where no listener is expected, so the heartbeat
    // cannot connect.
    if (!c.scheduler_reply) f.state->settings.write()->scheduler_url = "http://127.0.0.1:1";
    // Read before leaving, because leave clears the recorded port.
    const uint16_t port = *f.state->agent.read()->agent_port;

    ASSERT_TRUE(leave_mesh(*f.deps, *f.state, *f.slots)) << c.name;

    if (c.scheduler_reply) {
      const auto hb = f.standins.requests_to("/v1/nodes/node 9/heartbeat");
      ASSERT_EQ(hb.size(), 1u) << c.name;
      EXPECT_EQ(hb[0].target, "/v1/nodes/node%209/heartbeat");
      const auto body = ordered_json::parse(hb[0].body);
      EXPECT_EQ(member_names(body), (std::vector<std::string>{"signature_b64", "status", "timestamp"}));
      EXPECT_EQ(body["status"], "draining");
      EXPECT_EQ(body["timestamp"], "2026-06-01T09:30:05.123Z");
      // The signature covers node_id, timestamp and status joined by colons, made with the gate
      // signing key.
      EXPECT_TRUE(verifies("node 9:2026-06-01T09:30:05.123Z:draining", body["signature_b64"], f.gate_keys.sign_public));
    }
    const auto stored = f.stored_settings();
    EXPECT_EQ(stored["joined"], false) << c.name;
    EXPECT_TRUE(stored["node_id"].is_null()) << c.name;
    EXPECT_TRUE(stored["enroll_token"].is_null()) << c.name;
    EXPECT_EQ(stored["autostart"], false) << c.name;
    // Join turned autostart on and leave turns it off again.
    EXPECT_EQ(f.autostart_calls, (std::vector<bool>{true, false})) << c.name;
    EXPECT_FALSE(f.state->agent.read()->agent_port);
    EXPECT_EQ(f.agents.answering(), 0) << c.name;
    EXPECT_EQ(testing::agent_health_node_id(port), "") << c.name;
  }
}

TEST_F(JoinFlowTest, NetworkViewRows) {
  struct Case {
    std::string list;
    std::string reply;
  };
  // An empty list has no row for this node. Two rows for the same node are invalid. Non-object
  // rows are skipped, non-string models are dropped, a fractional token count becomes 0, the
  // string "true" is not healthy, and missing fields take defaults.
  const std::vector<Case> cases = {
      {"[]", "error: node not found"},
      {R"([{"node_id":"me"},{"node_id":"me"}])", "error: mesh response invalid"},
      {R"([3,{"node_id":"me","models":["a",1,null,"b"],"tokens_generated":2.5,"healthy":"true","gpu_name":null}])",
       R"({"node_id":"me","operational_state":"unknown","models":["a","b"],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":false})"},
  };
  {
    auto s = state->settings.write();
    s->node_id = "me";
    s->scheduler_url = standins.base() + "/";
  }
  for (const auto& c : cases) {
    standins.script("/v1/nodes", {{200, c.list}});
    auto view = get_mesh_view(*deps, *state);
    EXPECT_EQ(view ? encode_mesh_view_reply(*view) : "error: " + view.error(), c.reply) << c.list;
  }
  // Without a node id the view is null and no request is sent.
  const size_t sent = standins.requests().size();
  state->settings.write()->node_id.reset();
  auto none = get_mesh_view(*deps, *state);
  ASSERT_TRUE(none);
  EXPECT_EQ(encode_mesh_view_reply(*none), "null");
  EXPECT_EQ(standins.requests().size(), sent);
}

}  // namespace
}  // namespace tavrin
