/*
 * Runs a real agent HTTP server on a loopback port in front of a scripted model server and drives
 * it with httplib clients. The fixture creates node keys, builds an AgentContext, starts the
 * server and moves its task into an AgentSlot so that TearDown can end it through stop_agent.
 * Tests read or change the running agent through the shared AgentServerState and AgentStats. Cases
 * cover routing, the order of body refusals, size limits, the signed and sealed receipt and its
 * hash chain, job failure replies, restart on the same port, slow peers and throwing executors.
 * Further cases cover the listen-address and media-type helpers.
 */
#include "dormiq-core/agent_server/agent_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/sha256.h"
#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent_server/agent_routes.h"
#include "dormiq-core/keys/sealed_box.h"
#include "dormiq-core/receipts/canonical_json.h"
#include "dormiq-core/receipts/price_book.h"
#include "dormiq-core/receipts/receipt_signing.h"
#include "support/agent_standins.h"

namespace dormiq {
namespace {

using nlohmann::json;
using tavrin::testing::ScriptedServer;

// A fresh box key pair per test. pub goes into caller_box_pub_b64 so the agent seals its output to
// it, and sec opens that output again.
struct CallerKeys {
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pub{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> sec{};
  CallerKeys() { crypto_box_keypair(pub.data(), sec.data()); }
};

// An agent on a port of its own, in front of a scripted model server.
class AgentServerTest : public ::testing::Test {
 protected:
  // Order matters here. Sodium is initialised before keys are generated, and the model server is
  // scripted before the start, which fetches the model list. keys_ must exist before make_context
  // copies them. Port 0 means loopback only, and the port actually bound is read back from
  // started->port.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    tavrin::testing::script_healthy_model_server(model_server_);
    keys_ = *generate_node_keys();
    stats_ = init_agent_stats();
    auto started = start_agent_server(make_context(), stats_, {}, 0);
    ASSERT_TRUE(started) << started.error().text;
    port_ = started->port;
    state_ = started->state;
    // The slot holds the task together with the shutdown signal, health flag and state, which
    // stop_agent needs to stop and join it.
    slot_.agent.emplace(std::move(started->task), state_->context.shutdown_signal, state_->context.health_flag, state_);
  }
  // A throwaway app state suffices because only the slot has to be stopped. This also runs after
  // tests that have already stopped the slot themselves.
  void TearDown() override {
    auto app = tavrin::new_app_state();
    stop_agent(slot_, *app);
  }

  // node_id starts as "pending", and the trust domain label is built from the same kind and id.
  // Each context gets its own health flag and shutdown signal.
  AgentContext make_context() {
    AgentContext context;
    context.node_id = "pending";
    context.box_private = SecretBytes(keys_.box_private);
    context.model_server_base = model_server_.url() + "/";
    context.trust_domain = {"self_device", "pending", "", trust_domain_label("self_device", "pending", "")};
    context.health_flag = new_health_flag();
    context.shutdown_signal = new_agent_slot();
    context.signing_key = std::make_shared<const SigningKey>(*node_signing_key(keys_));
    return context;
  }

  // A run request whose input, sealed to the node, is `input`.
  json run_body(const json& input, const std::string& job_id = "job-1") {
    const std::string plain = input.dump();
    auto sealed = seal_output(tavrin::as_bytes(plain), keys_.box_public);
    json body = json::object();
    body["job_id"] = job_id;
    body["attempt_id"] = 1;
    body["ciphertext_b64"] = tavrin::encode_base64(*sealed);
    body["recipient_pub_b64"] = tavrin::encode_base64(keys_.box_public);
    body["caller_box_pub_b64"] = tavrin::encode_base64(caller_.pub);
    body["caller_id"] = "caller";
    return body;
  }

  // Opens a new client per call; the content type is a parameter so tests can send non-JSON types.
  httplib::Result post_run(const std::string& body, const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    return client.Post("/v1/run", body, type.c_str());
  }

  // Used only while the agent is running; the body is parsed without checking the status.
  json v1_health() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/v1/health");
    return json::parse(res->body);
  }

  ScriptedServer model_server_;
  NodeKeys keys_;
  CallerKeys caller_;
  std::shared_ptr<AgentStats> stats_;
  std::shared_ptr<AgentServerState> state_;
  AgentSlot slot_;
  uint16_t port_ = 0;
};

// /health returns only node_id and status. /v1/health ignores the query string and answers compact
// JSON with ten keys in byte order, identical to write_canonical_value of itself.
TEST_F(AgentServerTest, HealthRoutesAndTheRouteTable) {
  httplib::Client client("127.0.0.1", port_);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"node_id":"pending","status":"ok"})");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  auto v1 = client.Get("/v1/health?x=1");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->status, 200);
  const json body = json::parse(v1->body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"backend_ok", "healthy", "inflight_count", "last_job_age_seconds", "last_job_at",
                                      "models", "node_id", "receipts_written", "uptime_seconds", "watchdog_state"}));
  EXPECT_EQ(v1->body, write_canonical_value(body)) << "compact, keys in byte order";
  EXPECT_EQ(body["models"], json({"llama3.2:latest", "mistral"})) << "the model server's list, in its order";
  EXPECT_TRUE(body["last_job_at"].is_null());
  EXPECT_TRUE(body["last_job_age_seconds"].is_null());
  EXPECT_EQ(body["inflight_count"], 0);
  EXPECT_EQ(body["watchdog_state"], "ok");
  const auto uptime_at = v1->body.find("\"uptime_seconds\":");
  // 17 is the length of "uptime_seconds":, so this cuts out the number up to the next comma. The
  // number must contain a dot or exponent, meaning it is written as a floating value.
  const std::string uptime = v1->body.substr(uptime_at + 17, v1->body.find(',', uptime_at) - uptime_at - 17);
  EXPECT_NE(uptime.find_first_of(".e"), std::string::npos) << uptime;

  struct Case {
    std::string method, path;
    int status;
  };
  // A known path with the wrong method gets 405 and an unknown one 404. /health/ is unknown, so
  // paths are matched exactly.
  for (const Case& c : {Case{"POST", "/health", 405}, Case{"GET", "/v1/run", 405}, Case{"GET", "/nope", 404},
                        Case{"POST", "/v1/health", 405}, Case{"GET", "/health/", 404}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = c.method == "GET" ? client.Get(c.path.c_str()) : client.Post(c.path.c_str(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // HEAD on the GET route answers 200 with an empty body.
  auto head = client.Head("/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// Each refusal has its own status and plain-text prefix: wrong media type 415, oversize 413,
// unparseable 400, wrong shape 422. A duplicate key followed by cut-off text is 422 rather than
// 400, because the reader reports the duplicate first. The second pass with the health flag
// cleared shows that all these checks come before the health check.
TEST_F(AgentServerTest, BodyRefusalsComeInTheirOrderAndBeforeTheHealthFlag) {
  const std::string valid = run_body({{"prompt", "hi"}}).dump();
  std::string duplicate_then_cut = R"({"job_id":"a","job_id":"b",)";
  struct Case {
    std::string name, body, type;
    int status;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"text/plain", valid, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"over the limit", std::string(kMaxRunBody + 1, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"not a run request", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"duplicate key then cut off", duplicate_then_cut, "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (bool healthy : {true, false}) {
    // The flag stays cleared for the rest of the test, which the health reads below rely on.
    if (!healthy) state_->context.health_flag->clear();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (healthy ? "" : ", flag off"));
      auto res = post_run(c.body, c.type);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_TRUE(res->body.starts_with(c.text_prefix)) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // healthy false and watchdog_state degraded follow from the cleared flag alone.
  const json health = v1_health();
  EXPECT_TRUE(health["last_job_age_seconds"].is_null()) << "refused bodies leave no trace";
  EXPECT_EQ(health["healthy"], false);
  EXPECT_EQ(health["watchdog_state"], "degraded");
  // Only a body that passes every check reaches the health check. It refuses with a JSON 503,
  // unlike the plain-text refusals above.
  auto refused = post_run(valid);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"detail":"node unhealthy"})");
  EXPECT_TRUE(v1_health()["last_job_age_seconds"].is_null());
}

// Chunked transfer sends no Content-Length, so the server has to count bytes as they arrive to
// give the same 413.
TEST_F(AgentServerTest, ChunkedBodiesAreHeldToTheSameLimit) {
  httplib::Client client("127.0.0.1", port_);
  const std::string big(kMaxRunBody + 10, ' ');
  auto res = client.Post(
      "/v1/run",
      [&](size_t offset, httplib::DataSink& sink) {
        // min stops the final piece at the end of the buffer, and done() is called once the last
        // byte is written.
        const size_t n = std::min<size_t>(64 * 1024, big.size() - offset);
        sink.write(big.data() + offset, n);
        if (offset + n == big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

// Padding to exactly kMaxRunBody bytes shows the limit is inclusive, and the charset parameter
// shows media-type parameters are accepted. The test rebuilds the receipt, checks the content hash
// and the Ed25519 signature against the reply, and opens the sealed output with the caller's keys.
// A second job then checks the hash chain.
TEST_F(AgentServerTest, AJobAnswersWithASignedSealedReceiptAndChainsTheNext) {
  json padded_body = run_body({{"prompt", "three little words"}, {"model", "llama3.2"}});
  std::string first_text = padded_body.dump();
  first_text.append(kMaxRunBody - first_text.size(), ' ');  // exactly at the limit, still read
  ASSERT_EQ(first_text.size(), kMaxRunBody);
  auto first = post_run(first_text, "application/json; charset=utf-8");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const json reply = json::parse(first->body);
  EXPECT_EQ(first->body, write_canonical_value(reply));

  // The content hash and the signature cover the receipt's canonical form.
  JobReceipt receipt;
  receipt.job_id = reply["job_id"];
  receipt.attempt_id = reply["attempt_id"];
  receipt.input_hash = reply["input_hash"];
  receipt.output_hash = reply["output_hash"];
  receipt.node_id = reply["node_id"];
  receipt.model_id = reply["model_id"];
  receipt.model_class = reply["model_class"];
  receipt.started = reply["started"];
  receipt.finished = reply["finished"];
  receipt.cost = reply["cost"];
  receipt.cost_cents = reply["cost_cents"];
  receipt.input_tokens = reply["input_tokens"];
  receipt.output_tokens = reply["output_tokens"];
  receipt.price_book_version = reply["price_book_version"];
  receipt.requested_options = reply["requested_options"];
  receipt.applied_options = reply["applied_options"];
  receipt.parent_receipt_hash = reply["parent_receipt_hash"];
  receipt.receipt_schema_version = reply["receipt_schema_version"];
  // The JobReceipt is filled without model_identity, so its canonical bytes lack the identity the
  // agent hashed.
  const std::string canonical_without_identity = canonical_receipt_bytes(receipt);
  const std::string hash = reply["content_hash"];
  EXPECT_NE(tavrin::sha256_hex(canonical_without_identity), hash) << "the identity is part of what is hashed";
  EXPECT_EQ(reply["model_identity"]["weights_digest"], "sha256:abc");
  EXPECT_EQ(reply["model_identity"]["runtime_version"], "0.5.7");
  EXPECT_EQ(reply["model_identity"]["quantization"], "Q4_K_M");

  // Rebuild the signed message from the reply: the canonical receipt with its identity in canonical form.
  json members = reply;
  // These four stay outside the signed message: the signature and its key, the hash itself, and
  // the sealed output. The sealed output is bound through output_hash instead.
  for (const char* key : {"signature", "signer_pub", "content_hash", "sealed_output_b64"}) members.erase(key);
  const std::string message = write_canonical_object(members);
  EXPECT_EQ(tavrin::sha256_hex(message), hash);
  // Signature and key use unpadded base64url, while sealed_output_b64 uses standard base64.
  const auto signature = tavrin::decode_base64url_unpadded(reply["signature"].get<std::string>());
  const auto signer = tavrin::decode_base64url_unpadded(reply["signer_pub"].get<std::string>());
  ASSERT_TRUE(signature && signer);
  EXPECT_EQ(std::vector<uint8_t>(keys_.sign_public), *signer);
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), reinterpret_cast<const uint8_t*>(message.data()),
                                        message.size(), signer->data()),
            0);

  const auto sealed = tavrin::decode_base64(reply["sealed_output_b64"].get<std::string>());
  ASSERT_TRUE(sealed);
  // A sealed box is crypto_box_SEALBYTES longer than its plaintext, so the buffer is sized by
  // removing that overhead.
  std::string output(sealed->size() - crypto_box_SEALBYTES, '\0');
  // Opening with the caller's key pair proves the output was sealed to caller_box_pub_b64.
  ASSERT_EQ(crypto_box_seal_open(reinterpret_cast<uint8_t*>(output.data()), sealed->data(), sealed->size(),
                                 caller_.pub.data(), caller_.sec.data()),
            0);
  EXPECT_EQ(output, "stub-unsandboxed:llama3.2:18");
  EXPECT_EQ(reply["output_hash"], tavrin::sha256_hex(output));
  EXPECT_EQ(reply["model_class"], "8b");
  EXPECT_EQ(reply["input_tokens"], 3);
  EXPECT_EQ(reply["output_tokens"], 1);
  // The cost must match the price book for the reported model class and token counts.
  EXPECT_EQ(reply["cost_cents"], price_job_cents("8b", 3, 1));
  // The first receipt on a fresh agent has no parent, so the field is an empty string.
  EXPECT_EQ(reply["parent_receipt_hash"], "");

  // The next job's parent_receipt_hash must equal the previous reply's content_hash, chaining the
  // receipts.
  auto second = post_run(run_body({{"prompt", "again"}}, "job-2").dump());
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(json::parse(second->body)["parent_receipt_hash"], hash);
  const json health = v1_health();
  EXPECT_EQ(health["receipts_written"], 2);
  EXPECT_TRUE(health["last_job_at"].is_string());
  EXPECT_EQ(health["inflight_count"], 0);
}

// Policy refusals reply with a detail object holding code and message, while a decryption failure
// replies with a bare string. The demo job is refused because this node is not a demo node, and
// customer acme falls outside the node's trust domain.
TEST_F(AgentServerTest, JobFailuresMapToTheirReplies) {
  json demo = run_body({{"prompt", "p"}});
  demo["product_id"] = "demo";
  demo["customer_id"] = "demo";
  json foreign = run_body({{"prompt", "p"}});
  foreign["customer_id"] = "acme";
  json bad_caller = run_body({{"prompt", "p"}});
  bad_caller["caller_box_pub_b64"] = "AAAA";
  struct Case {
    std::string name;
    json body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"num_ctx over", run_body({{"prompt", "p"}, {"num_ctx", 8193}}), 422,
       R"({"detail":{"code":"num_ctx_exceeds_limit: num_ctx 8193 exceeds model limit 8192","message":"num_ctx_exceeds_limit: num_ctx 8193 exceeds model limit 8192"}})"},
      {"model not allowed", run_body({{"prompt", "p"}, {"model", "llama3.2:70b"}}), 403,
       R"({"detail":{"code":"model_not_allowlisted","message":"model not allowlisted: llama3.2:70b"}})"},
      {"demo job on a production node", demo, 403,
       R"({"detail":{"code":"trust_denied","message":"demo_node_required"}})"},
      {"domain not allowed", foreign, 403, R"({"detail":{"code":"trust_denied","message":"trust_domain_denied"}})"},
      {"caller key not a key", bad_caller, 400, R"({"detail":"decryption failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post_run(c.body.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply);
  }
  // Failed jobs add nothing to receipts_written or last_job_at, yet each one sets the start time
  // that last_job_age_seconds is measured from.
  const json health = v1_health();
  EXPECT_EQ(health["receipts_written"], 0) << "no failed job is counted";
  EXPECT_TRUE(health["last_job_at"].is_null());
  EXPECT_TRUE(health["last_job_age_seconds"].is_number()) << "but each was started";
  EXPECT_EQ(health["inflight_count"], 0);
  EXPECT_TRUE(model_server_.received("/api/generate").empty()) << "the route always runs the executor";
}

// The change lands in the shared state, so the running server's /health shows it at once and the
// trust domain label is rebuilt with the new id.
TEST_F(AgentServerTest, NodeIdChangeIsSeenAtOnce) {
  set_agent_node_id(*state_, "node-7");
  httplib::Client client("127.0.0.1", port_);
  EXPECT_EQ(client.Get("/health")->body, R"({"node_id":"node-7","status":"ok"})");
  EXPECT_EQ(state_->context.trust_domain.label, "SELF_DEVICE:node-7");
}

TEST_F(AgentServerTest, StopAgentFreesThePortForANewStart) {
  // A connection the agent has served and closed leaves the port in TIME_WAIT; that must not hold a new start off.
  httplib::Client served("127.0.0.1", port_);
  ASSERT_TRUE(served.Get("/health"));
  auto app = tavrin::new_app_state();
  // agent_port is set first so the test can see stop_agent clear it.
  app->agent.write()->agent_port = port_;
  stop_agent(slot_, *app);
  EXPECT_FALSE(app->agent.read()->agent_port);
  httplib::Client gone("127.0.0.1", port_);
  EXPECT_FALSE(gone.Get("/health")) << "the listener is closed";

  AgentContext inherited = make_context();
  inherited.health_flag = state_->context.health_flag;  // cleared by the stop
  ASSERT_FALSE(inherited.health_flag->get());
  // Binds the exact port the stopped agent held; the start must succeed and report that same port.
  auto again = start_agent_server_at(std::move(inherited), stats_, {}, {"127.0.0.1", port_});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->port, port_);
  httplib::Client client("127.0.0.1", port_);
  auto health = client.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["healthy"], true) << "a new agent has a flag of its own";
  // This agent is not in slot_, so it is stopped and joined here; TearDown only stops the slot.
  again->task.stop_and_join();
}

// Peers that send their request a byte a second, more of them than the server has threads.
class Tricklers {
 public:
  // Opens `count` loopback connections, then a background thread sends one byte of an unfinished
  // request header to each connection about once a second, cycling through the text. The header
  // never ends, so each connection keeps the server waiting. The sleep is split into 100 ms steps
  // so that done_ ends the thread within about that time.
  Tricklers(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      const std::string request = "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
      for (size_t at = 0; !done_; at = (at + 1) % request.size()) {
        // MSG_NOSIGNAL keeps a send on a connection the server has closed from raising SIGPIPE;
        // the result is ignored.
        for (int fd : fds_) (void)::send(fd, &request[at], 1, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The thread is joined before the sockets close, so it never sends on a closed or reused
  // descriptor.
  ~Tricklers() {
    done_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The tricklers get 1.5 s to occupy the server. The health route must still answer each of three
// probes within a second, and stop_agent must return within a second while those connections stay
// open.
TEST_F(AgentServerTest, TricklingPeersNeitherStarveTheHealthCheckNorHoldTheStop) {
  using Clock = std::chrono::steady_clock;
  Tricklers tricklers(port_, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(3, 0);
    const auto from = Clock::now();
    auto res = client.Get("/health");
    const auto took = Clock::now() - from;
    ASSERT_TRUE(res) << "no answer within 3 s";
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
    // The timings are printed so slow runs can be inspected even when they pass.
    std::cout << "health answered in " << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  auto app = tavrin::new_app_state();
  const auto from = Clock::now();
  stop_agent(slot_, *app);
  const auto stopped = Clock::now() - from;
  EXPECT_LT(stopped, std::chrono::seconds(1));
  std::cout << "stop_agent returned in " << std::chrono::duration<double, std::milli>(stopped).count() << " ms\n";
}

// A job that throws still lowers the in-flight count, and the agent goes on answering.
TEST_F(AgentServerTest, AThrowingJobLeavesTheInflightCountAsItWas) {
  // Every method except run does nothing; run throws instead of returning an outcome.
  struct ThrowingExecutor final : JobExecutor {
    std::expected<std::filesystem::path, std::string> prepare_scratch() override { return std::filesystem::path(); }
    void cleanup_scratch(const std::filesystem::path&) override {}
    std::expected<ExecOutcome, ExecutorError> run(std::string_view, std::string_view, uint32_t) override {
      throw std::runtime_error("executor failed");
    }
    std::optional<std::string> sandbox_status() const override { return std::nullopt; }
  };
  // Swapping the executor in the shared state affects later jobs without a restart.
  state_->executor = std::make_shared<ThrowingExecutor>();
  const std::string body = run_body({{"prompt", "p"}, {"model", "llama3.2"}}).dump();
  // Called directly, handle_run lets the exception out, and the in-flight count must still be back
  // at zero afterwards.
  EXPECT_THROW(handle_run(*state_, *run_request_from_json(body)), std::runtime_error);
  EXPECT_EQ(v1_health()["inflight_count"], 0);
  // Over HTTP the same exception becomes a 500 reply, and the agent keeps answering.
  auto res = post_run(body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(v1_health()["inflight_count"], 0);
}

// holder already listens on its port, so the bind fails with EADDRINUSE and a text of the form
// "message (os error N)". The model list has been fetched into stats before the bind fails and
// stays there.
TEST(AgentServerStart, BusyPortIsTheSystemsErrorAndTheModelListStands) {
  ScriptedServer model_server;
  model_server.always("/api/tags", {200, R"({"models":[{"name":"phi3:mini"}]})"});
  ScriptedServer holder;
  auto stats = init_agent_stats();
  AgentContext context;
  context.model_server_base = model_server.url();
  context.health_flag = new_health_flag();
  context.shutdown_signal = new_agent_slot();
  auto started = start_agent_server_at(std::move(context), stats, {}, {"127.0.0.1", uint16_t(holder.port())});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_error, EADDRINUSE);
  EXPECT_EQ(started.error().text, "Address already in use (os error 98)");
  EXPECT_EQ(stats->models, std::vector<std::string>{"phi3:mini"});
}

// Port 0 binds loopback only, while an explicit port such as 9100 binds all interfaces.
TEST(AgentListenAddress, PortZeroIsLoopbackOnly) {
  EXPECT_EQ(agent_listen_address(0).host, "127.0.0.1");
  EXPECT_EQ(agent_listen_address(9100).host, "0.0.0.0");
  EXPECT_EQ(agent_listen_address(9100).port, 9100);
}

TEST(MediaType, JsonTypesAreRecognised) {
  struct Case {
    std::string value;
    bool json;
  };
  // Case and parameters after ';' are ignored, and +json suffix types count. jsonx, a jsonp
  // suffix, a trailing control byte, an empty subtype and a bare word are all refused.
  for (const Case& c :
       {Case{"application/json", true}, Case{"application/json; charset=utf-8", true},
        Case{"application/problem+json", true}, Case{"Application/JSON", true}, Case{"text/plain", false},
        Case{"application/jsonx", false}, Case{"application/", false}, Case{"json", false},
        Case{"application/json\x01", false}, Case{"application/xml+jsonp", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_media_type(c.value), c.json);
  }
}

}  // namespace
}  // namespace dormiq
