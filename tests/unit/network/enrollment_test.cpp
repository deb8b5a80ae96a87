/*
 * Tests the enrollment pieces: heartbeat signing and key checks, the enroll request text and
 * response reader, the node name taken from a hostname program on PATH, bind error text and the
 * self-device trust domain. The SchedulerRequests fixture then sends real heartbeat and enroll
 * requests to a NetworkStandins server, using a fixed clock, keys derived from fixed secrets and a
 * small profile.
 */
#include "dormiq-core/enrollment/enrollment.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "network_standins.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dormiq {
namespace {

using tavrin::testing::NetworkStandins;

// Reads the 64 hex characters two at a time with base-16 stoi, giving 32 bytes.
std::vector<uint8_t> rfc8032_test1_seed() {
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::vector<uint8_t> out;
  for (size_t i = 0; i < 64; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// unix_ms returns a fixed instant, which the heartbeat test sees formatted as its expected
// timestamp string. The boot and steady times are zero.
class FixedClock final : public tavrin::Clock {
 public:
  int64_t unix_ms() const override { return 1780306205123; }  // 2026-06-01T09:30:05.123Z
  std::chrono::nanoseconds since_boot() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
};

// The signature over node id, timestamp and status is compared with a known answer for this seed.
// A 32-byte key signs, while 0, 31 and 33 bytes all fail with "invalid key length".
TEST(SignHeartbeat, KnownAnswerAndKeyLength) {
  const auto seed = rfc8032_test1_seed();
  auto sig = sign_heartbeat("node-1", "2026-06-01T09:30:05.123Z", "draining", seed);
  ASSERT_TRUE(sig);
  EXPECT_EQ(encode_base64_padded(*sig),
            "bkMupOXvj19w2HwxwEjffuRoDuZMyCgxj/wqGjHi3qtcqGLirkTUn9S+/rmzH4Bo1dYOn9NECNTtrkfv0zsoBQ==");
  for (size_t n : {0u, 31u, 33u}) {
    std::vector<uint8_t> key(n, 1);
    auto bad = sign_heartbeat("n", "t", "s", key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(seal_error_text(bad.error()), "invalid key length");
  }
}

// The request text keeps a fixed field order: token, node_name, box_pub, sign_pub, capabilities,
// host, agent_port, ollama_port. Models go out in the given order with duplicates, and
// capabilities carry no bench_score key when the score is absent.
TEST(EnrollRecords, RequestTextInOrderWithoutScoreWhenAbsent) {
  tavrin::NodeKeys keys{{}, std::vector<uint8_t>(32, 1), {}, std::vector<uint8_t>(32, 2)};
  tavrin::HardwareProfile profile{"windows", 8, 32, {{"G", 12}}, std::nullopt};
  const std::vector<std::string> models = {"b", "a", "a"};
  EnrollInput in{"https://s/", "tok", "host-1", models, &keys, &profile, "10.0.0.5", 9100, 11500};
  const std::string text = enroll_request_to_text(build_enroll_request(in));
  EXPECT_EQ(text, "{\"token\":\"tok\",\"node_name\":\"host-1\",\"box_pub\":\"" + encode_base64_padded(keys.box_public) +
                      "\",\"sign_pub\":\"" + encode_base64_padded(keys.sign_public) +
                      "\",\"capabilities\":{\"os\":\"windows\",\"cpu_cores\":8,\"ram_gb\":32,\"gpus\":[{\"name\":\"G\","
                      "\"vram_gb\":12}],\"models\":[\"b\",\"a\",\"a\"]},\"host\":\"10.0.0.5\",\"agent_port\":9100,"
                      "\"ollama_port\":11500}");
  std::string caps;
  // A NaN score is written as null rather than omitted.
  profile.bench_score = std::nan("");
  node_capabilities_to_text(build_node_capabilities(profile, {}), caps);
  EXPECT_TRUE(caps.ends_with("\"models\":[],\"bench_score\":null}")) << caps;
}

// The reader takes an object or a two-element array of node id and accepted flag, and allows
// trailing whitespace. It rejects trailing text, a missing or wrongly typed field, a known field
// given twice and numbers out of double range, even inside ignored keys. Keys are case-sensitive,
// so "Node_id" is skipped like any unknown key.
TEST(EnrollRecords, ResponseReader) {
  struct Case {
    std::string body;
    std::optional<EnrollResponse> expect;
  };
  const std::vector<Case> cases = {
      {R"({"accepted":true,"node_id":"n-1","x":[1,{"y":2}]})", EnrollResponse{"n-1", true}},
      {R"(["n-1",false])", EnrollResponse{"n-1", false}},
      {"{\"node_id\":\"n\",\"accepted\":true} \r\n\t", EnrollResponse{"n", true}},
      {R"({"node_id":"n-1"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["n-1"])", std::nullopt},
      {R"(["n-1",true,1])", std::nullopt},
      {R"({"node_id":"n","accepted":true,"node_id":"m"})", std::nullopt},
      {R"({"node_id":"n","accepted":"true"})", std::nullopt},
      {R"({"node_id":"n","accepted":true}x)", std::nullopt},
      {"", std::nullopt},
      {R"({"node_id":"n","accepted":true,"x":1E2000})", std::nullopt},
      {R"(["n",-1e400])", std::nullopt},
      // A key that names no field is skipped each time it comes, whatever it holds; a field may not come twice.
      {R"({"x":1,"node_id":"n","x":{"y":[1]},"accepted":true,"x":"z"})", EnrollResponse{"n", true}},
      {R"({"node_id":"n","accepted":false,"x":{"accepted":1,"accepted":{"node_id":2,"node_id":3}}})",
       EnrollResponse{"n", false}},
      {R"({"Node_id":"m","node_id":"n","Node_id":"k","accepted":true})", EnrollResponse{"n", true}},
      {R"({"node_id":"n","accepted":true,"accepted":true})", std::nullopt},
      {R"({"x":[{"a":1,"a":2}],"node_id":"n","x":2,"node_id":"n","accepted":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_enroll_response(c.body);
    // The expected value and the result are both held as optionals so that failure compares equal
    // to nullopt.
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.expect) << c.body;
  }
  // The error for a short array names the struct and the element count it needs.
  EXPECT_NE(read_enroll_response(R"(["n-1"])").error().find("struct EnrollResponse with 2 elements"),
            std::string::npos);
}

// "hostname" is looked up on PATH and read through the tool runner; each case puts its own script there.
TEST(EnrollmentHelpers, NodeNameFromTheHostnameOnPath) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::optional<std::string> script;  // absent: no "hostname" on PATH
    std::string expected;
  };
  // Output is trimmed of its line end and outer spaces and is used even when the program exits
  // nonzero. Empty output, no program, invalid UTF-8, output beyond the runner's limit, endless
  // output and a process that never ends all give "dormiq-node".
  const std::vector<Case> cases = {
      {"name and line end", "printf 'box-7\\n'", "box-7"},
      {"failure status keeps the name", "printf 'box 7 \\n'; exit 3", "box 7"},
      {"only a line end", "printf '\\n'", "dormiq-node"},
      {"missing", std::nullopt, "dormiq-node"},
      {"not UTF-8", "printf '\\377\\n'", "dormiq-node"},
      {"more than the runner keeps, then ends", "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' x",
       "dormiq-node"},
      {"floods without end", "exec /bin/cat /dev/zero", "dormiq-node"},
      {"prints and never ends", "printf 'box-7\\n'; exec /bin/sleep 60", "dormiq-node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::TempDir dir;
    if (c.script) {
      // owner_all makes the script executable for its owner.
      const auto program = dir.write("bin/hostname", "#!/bin/sh\n" + *c.script + "\n");
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    } else {
      // An empty bin directory leaves PATH with no hostname program.
      std::filesystem::create_directories(dir / "bin");
    }
    tavrin::testing::ScopedEnv path("PATH", (dir / "bin").string());
    const auto started = std::chrono::steady_clock::now();
    // 800 ms caps each run, so even the cases that flood or sleep finish well under 5 s.
    EXPECT_EQ(default_node_name(tavrin::platform::system_tool_runner(), 800ms), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the runner's time-out bounds every call";
  }
  // The system runner with the product's time-out.
  tavrin::testing::TempDir dir;
  const auto program = dir.write("bin/hostname", "#!/bin/sh\necho node-a\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  tavrin::testing::ScopedEnv path("PATH", (dir / "bin").string());
  // The no-argument form uses the system runner and its default time-out.
  EXPECT_EQ(default_node_name(), "node-a");
}

TEST(EnrollmentHelpers, NodeNameBindTextTrustDomain) {
  // Spaces and the CR before the newline are trimmed. Empty, absent or invalid UTF-8 output gives
  // the default name.
  EXPECT_EQ(node_name_from_output("box-7\n"), "box-7");
  EXPECT_EQ(node_name_from_output(" my box \r\n"), "my box");
  EXPECT_EQ(node_name_from_output("\n"), "dormiq-node");
  EXPECT_EQ(node_name_from_output(std::nullopt), "dormiq-node");
  EXPECT_EQ(node_name_from_output("\xff\xfe"), "dormiq-node");

  // address_in_use gets a fixed sentence naming port 9100. Other errors give the system message
  // followed by the error value in parentheses.
  EXPECT_EQ(agent_bind_error_text(std::make_error_code(std::errc::address_in_use)),
            "port 9100 is in use — is the standalone Dormiq app running? Close it and retry");
  const auto denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(agent_bind_error_text(denied), denied.message() + " (os error 13)");

  // The label is "SELF_DEVICE:" plus the owner id, or "SELF_DEVICE" alone for an empty id.
  // customer_id stays empty.
  const auto pending = self_device_trust_domain("pending");
  EXPECT_EQ(pending.kind, "self_device");
  EXPECT_EQ(pending.owner_id, "pending");
  EXPECT_EQ(pending.customer_id, "");
  EXPECT_EQ(pending.label, "SELF_DEVICE:pending");
  EXPECT_EQ(self_device_trust_domain("").label, "SELF_DEVICE");
}

class SchedulerRequests : public ::testing::Test {
 protected:
  NetworkStandins standins;
  FixedClock clock;
  tavrin::NodeKeys keys = node_keys_from_secrets(std::array<uint8_t, 32>{}, std::array<uint8_t, 32>{5});
  tavrin::HardwareProfile profile{"windows", 4, 16, {}, std::nullopt};
};

TEST_F(SchedulerRequests, HeartbeatSignedWithPercentEncodedNode) {
  // The replies are used in order: the signed heartbeat gets 204, and the next request gets 404.
  standins.script("/v1/nodes/*/heartbeat", {{204, ""}, {404, ""}});
  // Extra slashes on the base still reach the heartbeat path, and the node id is percent-encoded
  // there: space to %20, slash to %2F.
  ASSERT_TRUE(send_draining_heartbeat(tavrin::http::default_client(), clock, standins.base() + "//", "node 1/x",
                                      keys.sign_private));
  auto hb = standins.requests().back();
  EXPECT_EQ(hb.target, "/v1/nodes/node%201%2Fx/heartbeat");
  const auto body = nlohmann::ordered_json::parse(hb.body);
  std::vector<std::string> names;
  for (auto& [k, v] : body.items()) names.push_back(k);
  // ordered_json keeps the order the keys were sent in, which is alphabetical here.
  EXPECT_EQ(names, (std::vector<std::string>{"signature_b64", "status", "timestamp"}));
  EXPECT_EQ(body["status"], "draining");
  EXPECT_EQ(body["timestamp"], "2026-06-01T09:30:05.123Z");
  // The signed message is node id, timestamp and status joined by colons, with the node id
  // unencoded.
  const std::string message = "node 1/x:2026-06-01T09:30:05.123Z:draining";
  auto sig = tavrin::decode_base64(body["signature_b64"].get<std::string>());
  ASSERT_TRUE(sig);
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                        keys.sign_public.data()),
            0);

  auto failed =
      send_heartbeat(tavrin::http::default_client(), clock, standins.base(), "n", "draining", keys.sign_private);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "heartbeat status 404 Not Found");

  // A 31-byte key fails before any request goes out, so the count does not change.
  const size_t before = standins.requests().size();
  auto short_key =
      send_heartbeat(tavrin::http::default_client(), clock, standins.base(), "n", "draining", std::vector<uint8_t>(31));
  EXPECT_EQ(short_key.error(), "invalid key length");
  EXPECT_EQ(standins.requests().size(), before);
}

TEST_F(SchedulerRequests, EnrollOutcomes) {
  struct Case {
    NetworkStandins::Reply reply;
    EnrollOutcome::Kind kind;
    std::string text;  // node id or error
  };
  using K = EnrollOutcome::Kind;
  // A 200 reply with accepted true gives the node id, while accepted false or a 403 gives Rejected
  // with empty text, whatever the body. Any other error status gives Failed with the status text,
  // and an empty or incomplete 200-range body gives Failed with the decoding error.
  const std::vector<Case> cases = {
      {{200, R"({"node_id":"n-9","accepted":true})"}, K::Accepted, "n-9"},
      {{200, R"({"node_id":"n-9","accepted":false})"}, K::Rejected, ""},
      {{403, R"({"node_id":"n-9","accepted":true})"}, K::Rejected, ""},
      {{404, "x"}, K::Failed, "status 404 Not Found"},
      {{204, ""}, K::Failed, "error decoding response body"},
      {{200, R"({"node_id":"n"})"}, K::Failed, "error decoding response body"},
  };
  const std::vector<std::string> models;
  for (const auto& c : cases) {
    standins.script("/v1/nodes/enroll", {c.reply});
    // The trailing slash on the base still yields the plain enroll path.
    const std::string base = standins.base() + "/";
    EnrollInput in{base, "tok", "host", models, &keys, &profile, "127.0.0.1", 9100, 11434};
    auto out = enroll_node(tavrin::http::default_client(), in);
    EXPECT_EQ(out.kind, c.kind) << c.reply.body;
    EXPECT_EQ(out.kind == K::Accepted ? out.node_id : out.error, c.text);
    EXPECT_EQ(standins.requests().back().path, "/v1/nodes/enroll");
  }
  // An empty scheduler URL ends as Failed.
  EnrollInput empty{"", "tok", "host", models, &keys, &profile, "127.0.0.1", 9100, 11434};
  EXPECT_EQ(enroll_node(tavrin::http::default_client(), empty).kind, K::Failed);
}

}  // namespace
}  // namespace dormiq
