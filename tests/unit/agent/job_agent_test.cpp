/*
 * Exercises the agent's job path. It covers generation posts to the model server with retries,
 * model fact probing and listing, heartbeat URLs, the progress loop that beats while a job runs,
 * run_job on sealed input, choosing the host address, and the statistics kept per job. Scripted
 * servers are given replies per path with then or always and report the requests they received.
 * These counts show which paths were hit and how often. Retry pauses go through a RetrySchedule
 * whose sleep is replaced, so the schedule is checked without real waiting.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"
#include "dormiq-core/agent/agent_host.h"
#include "dormiq-core/agent/http_target.h"
#include "dormiq-core/agent/job_runner.h"
#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/agent/progress_loop.h"
#include "dormiq-core/keys/sealed_box.h"
#include "support/agent_standins.h"
#include "support/wait.h"

namespace dormiq {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin::testing::ScriptedServer;

// Records the pauses asked for instead of waiting them.
struct RecordedPauses {
  std::vector<std::chrono::milliseconds> pauses;
  // The returned schedule's sleep appends each asked delay to pauses. The lambda captures this, so
  // the RecordedPauses must outlive every use of the schedule.
  RetrySchedule schedule() {
    RetrySchedule s;
    s.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return s;
  }
};

TEST(Generation, RetriesTransportFailuresAndServerErrorsOnly) {
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Reply> replies;
    size_t posts;
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<std::string> failure;
  };
  // A 503 is retried until three posts in all, with pauses of 2000 then 5000 ms. A 404 or a body
  // that is not JSON fails at once with no pause. A 503 followed by 200 succeeds after one 2000 ms
  // pause.
  const std::vector<Case> cases = {
      {"503 every time", {{503, "{}"}, {503, "{}"}, {503, "{}"}}, 3, {2000ms, 5000ms}, "ollama status 503"},
      {"404 once", {{404, "{}"}}, 1, {}, "ollama status 404"},
      {"not JSON", {{200, "not json"}}, 1, {}, "error decoding response body"},
      {"503 then 200", {{503, "{}"}, {200, R"({"response":"ok"})"}}, 2, {2000ms}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    for (const auto& reply : c.replies) server.then("/api/generate", reply);
    RecordedPauses recorded;
    // The base ends in two slashes. The matching counts on both received lists show that every
    // post still reached /api/generate.
    auto result =
        generate_on_model_server(server.url() + "//", "llama3.2", "hi", GenerationOptions{}, recorded.schedule());
    EXPECT_EQ(server.received("/api/generate").size(), c.posts);
    EXPECT_EQ(server.all_received().size(), c.posts) << "no doubled slash reached another path";
    EXPECT_EQ(recorded.pauses, c.pauses);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*result)["response"], "ok");
    }
  }
}

TEST(Generation, RefusedThenAnsweredSucceedsAfterThePause) {
  // A port with no listener refuses; the stand-in starts listening there during the first pause.
  int port = 0;
  {
    ScriptedServer probe;
    port = probe.port();
  }
  std::unique_ptr<httplib::Server> late;
  std::thread late_thread;
  RetrySchedule schedule;
  // The server starts only during the first pause. This proves a refused connection counts as a
  // retryable transport failure. The busy wait on is_running keeps the retry from racing the
  // server start.
  schedule.sleep = [&](std::chrono::milliseconds) {
    late = std::make_unique<httplib::Server>();
    late->Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"response":"late"})", "application/json");
    });
    ASSERT_TRUE(late->bind_to_port("127.0.0.1", port));
    // The thread refers to late, which stays alive until the stop and join at the end of the test.
    late_thread = std::thread([&] { late->listen_after_bind(); });
    while (!late->is_running()) std::this_thread::sleep_for(1ms);
  };
  auto result = generate_on_model_server("http://127.0.0.1:" + std::to_string(port), "m", "p", {}, schedule);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["response"], "late");
  // The thread must be stopped and joined before late_thread is destroyed, or std::thread's
  // destructor ends the program.
  late->stop();
  late_thread.join();
}

TEST(Generation, RequestCarriesOnlyTheSetOptions) {
  GenerationOptions options;
  // By default only num_ctx and num_predict go under options. The unset sampling fields and the
  // empty stop list are left out.
  EXPECT_EQ(
      generation_request_json("m", "p", options).dump(),
      R"({"keep_alive":"30m","model":"m","options":{"num_ctx":4096,"num_predict":512},"prompt":"p","stream":false})");
  options.seed = -3;
  options.top_k = 7;
  options.temperature = std::numeric_limits<float>::infinity();
  // seed and top_k are sent as set, even when negative. The infinite temperature is written as
  // JSON null, since JSON has no infinity.
  const json body = generation_request_json("m", "p", options);
  EXPECT_EQ(body["options"]["seed"], -3);
  EXPECT_EQ(body["options"]["top_k"], 7);
  EXPECT_TRUE(body["options"]["temperature"].is_null());
  // top_p was never set, so the key is absent rather than null.
  EXPECT_FALSE(body["options"].contains("top_p"));
}

TEST(ModelFactsProbe, TakesEachFactWhereTheServerGivesIt) {
  struct Case {
    std::string name;
    std::string model;
    std::map<std::string, ScriptedServer::Reply> replies;
    std::optional<ModelFacts> facts;
  };
  // The digest and quantization come from /api/show, and the runtime version from /api/version.
  // When show lists the model twice, the later entry wins. /api/tags matches a listed name whose
  // part before the colon equals the model, so a mere prefix gives no facts. A fact no source
  // gives stays unset.
  const std::vector<Case> cases = {
      {"show gives all",
       "llama3.2",
       {{"/api/version", {200, R"({"version":"1.2"})"}},
        {"/api/show", {200, R"({"digest":"d0","details":{"quantization_level":"Q8"}})"}}},
       ModelFacts{"d0", "1.2", "Q8"}},
      {"later show entry wins",
       "m",
       {{"/api/show", {200, R"({"models":[{"name":"m","digest":"a"},{"name":"m","digest":"b"}]})"}}},
       ModelFacts{"b", std::nullopt, std::nullopt}},
      {"tags with a tag",
       "llama3.2",
       {{"/api/tags", {200, R"({"models":[{"name":"llama3.2:latest","digest":"t"}]})"}}},
       ModelFacts{"t", std::nullopt, std::nullopt}},
      {"tags prefix is not a match",
       "llama3",
       {{"/api/tags", {200, R"({"models":[{"name":"llama3.2:latest","digest":"t"}]})"}}},
       std::nullopt},
      {"only the version",
       "x",
       {{"/api/version", {200, R"({"version":"9"})"}}},
       ModelFacts{std::nullopt, "9", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    for (const auto& [path, reply] : c.replies) server.always(path, reply);
    auto facts = probe_model_facts(server.url(), c.model);
    ASSERT_EQ(facts.has_value(), c.facts.has_value());
    if (facts) {
      EXPECT_EQ(facts->weights_digest, c.facts->weights_digest);
      EXPECT_EQ(facts->runtime_version, c.facts->runtime_version);
      EXPECT_EQ(facts->quantization, c.facts->quantization);
    }
  }
}

// Only entries whose name is a string are listed. Entries without a name, or with a numeric one,
// are skipped.
TEST(LocalModels, ListsNamesAndFailsToEmpty) {
  ScriptedServer server;
  server.then("/api/tags", {200, R"({"models":[{"name":"a"},{"x":1},{"name":7},{"name":"d"}]})"});
  EXPECT_EQ(list_local_models(server.url() + "//"), (std::vector<std::string>{"a", "d"}));
  // A models value that is not an array, a 404 or 500, or a body that is not JSON each give an
  // empty list, never an error.
  for (const auto& reply : {ScriptedServer::Reply{200, R"({"models":{}})"}, ScriptedServer::Reply{404, "{}"},
                            ScriptedServer::Reply{500, "{}"}, ScriptedServer::Reply{200, "nope"}}) {
    server.then("/api/tags", reply);
    EXPECT_TRUE(list_local_models(server.url()).empty()) << reply.status << reply.body;
  }
  const size_t before = server.all_received().size();
  // Without a scheme the base is refused before any request, as the unchanged count shows.
  EXPECT_TRUE(list_local_models("127.0.0.1:" + std::to_string(server.port())).empty());
  EXPECT_EQ(server.all_received().size(), before) << "a base without a scheme sends nothing";
}

// heartbeat_url drops all trailing slashes from the base and percent-encodes the job id as one
// path segment. Slash, ?, #, space and the dots of a ".." id are encoded, while a dot inside a
// longer id is kept.
TEST(HttpTarget, UrlsAndSegments) {
  EXPECT_EQ(heartbeat_url("http://s:1///", "j"), "http://s:1/v1/jobs/j/heartbeat");
  EXPECT_EQ(heartbeat_url("http://s:1", "a/b?c#d e"), "http://s:1/v1/jobs/a%2Fb%3Fc%23d%20e/heartbeat");
  EXPECT_EQ(heartbeat_url("http://s:1", ".."), "http://s:1/v1/jobs/%2E%2E/heartbeat");
  EXPECT_EQ(heartbeat_url("http://s:1", "v1.2"), "http://s:1/v1/jobs/v1.2/heartbeat");
  // Only http and https with a host pass. A bare host and port, other schemes, empty text and a
  // scheme with no host are refused.
  for (const char* url : {"http://127.0.0.1:1/x", "https://h/"}) EXPECT_TRUE(is_http_url(url)) << url;
  for (const char* url : {"127.0.0.1:11434", "file:///etc/passwd", "ftp://h/", "", "http://"})
    EXPECT_FALSE(is_http_url(url)) << url;
}

// Holds the signals shared with progress_loop as shared_ptrs, so the loop thread and the test can
// both use them.
struct LoopRun {
  std::shared_ptr<JobDoneSignal> done = std::make_shared<JobDoneSignal>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<HealthFlag> health = std::make_shared<HealthFlag>();
  std::shared_ptr<ProgressCounter> counter = std::make_shared<ProgressCounter>();
  std::thread thread;

  // Runs progress_loop on its own thread for job "job 1", with the interval in seconds. The caller
  // must join thread before the LoopRun is destroyed.
  void start(std::optional<std::string> base, double interval) {
    thread = std::thread(progress_loop,
                         ProgressLoopInput{"job 1", std::move(base), done, shutdown, health, counter, interval});
  }
};

TEST(ProgressLoop, BeatsOncePerIntervalUntilTheJobEnds) {
  ScriptedServer scheduler;
  scheduler.always("/v1/jobs/job 1/heartbeat", {200, "{}"});
  struct Case {
    std::string name;
    bool base;
    std::chrono::milliseconds job;
    std::vector<std::string> bodies;
  };
  // With a 0.4 s interval, no base means no beats, and a 200 ms job ends before the first tick. A
  // 1400 ms job spans 3.5 intervals, so beats go out at 0.4, 0.8 and 1.2 s with counters 1, 2 and
  // 3.
  const std::vector<Case> cases = {
      {"no base", false, 1400ms, {}},
      {"shorter than the interval", true, 200ms, {}},
      {"3.5 intervals",
       true,
       1400ms,
       {R"({"progress_counter":1})", R"({"progress_counter":2})", R"({"progress_counter":3})"}},
  };
  // The scheduler is shared across rows and keeps every request, so seen skips the beats of
  // earlier rows.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    run.start(c.base ? std::optional(scheduler.url() + "/") : std::nullopt, 0.4);
    std::this_thread::sleep_for(c.job);
    const auto ended = std::chrono::steady_clock::now();
    run.done->notify_one();
    run.thread.join();
    // The end must be taken within 200 ms, so the loop waits on the end and the tick together
    // rather than sleeping a whole interval.
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 200ms) << "the end is taken at once";
    const auto beats = scheduler.received("/v1/jobs/job 1/heartbeat");
    std::vector<std::string> bodies;
    for (size_t i = seen; i < beats.size(); ++i) bodies.push_back(beats[i].body);
    seen = beats.size();
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(scheduler.all_received().size(), seen) << "nothing else was sent";
  }
}

TEST(ProgressLoop, AnEndDuringASlowHeartbeatIsKept) {
  ScriptedServer scheduler;
  // Each heartbeat reply takes 600 ms, so the end below arrives while the first beat is still in
  // flight. No second beat may follow it.
  scheduler.always("/v1/jobs/job 1/heartbeat", {200, "{}", "application/json", 600ms});
  LoopRun run;
  run.start(scheduler.url(), 0.1);
  ASSERT_TRUE(tavrin::testing::wait_until([&] { return run.counter->value() == 1; }, 2s));
  run.done->notify_one();  // while the first heartbeat is still waiting for its reply
  run.thread.join();
  EXPECT_EQ(scheduler.received("/v1/jobs/job 1/heartbeat").size(), 1u);
  EXPECT_EQ(run.counter->value(), 1);
}

// With a zero interval the tick is ready at every wait, so an end is always ready together with it: the end must be
// taken each time, or the loop would start heartbeats for a job that is over while the job runner waits for it.
TEST(ProgressLoop, AnEndReadyWithTheTickIsTaken) {
  ScriptedServer scheduler;
  scheduler.always("/v1/jobs/job 1/heartbeat", {200, "{}", "application/json", 1s});
  // The end is signalled before the thread even starts, and the run is repeated 200 times. In each
  // run no heartbeat may be sent.
  for (int i = 0; i < 200; ++i) {
    LoopRun run;
    run.done->notify_one();  // the job ended before the loop's first wait
    run.start(scheduler.url(), 0.0);
    run.thread.join();
  }
  EXPECT_TRUE(scheduler.all_received().empty());

  // Without an early end the first beat goes out at once. Ending during its one-second reply
  // leaves the count at one.
  LoopRun run;
  run.start(scheduler.url(), 0.0);
  ASSERT_TRUE(tavrin::testing::wait_until([&] { return scheduler.received("/v1/jobs/job 1/heartbeat").size() == 1; }, 5s));
  run.done->notify_one();  // while the first heartbeat waits a second for its reply
  run.thread.join();
  EXPECT_EQ(scheduler.received("/v1/jobs/job 1/heartbeat").size(), 1u);
  EXPECT_EQ(run.counter->value(), 1);
}

TEST(ProgressLoop, ShutdownAndAFallenFlagEndIt) {
  ScriptedServer scheduler;
  LoopRun woken;
  // With a 30 s interval, the loop still ends promptly when shutdown wakes its waiters.
  woken.start(scheduler.url(), 30.0);
  std::this_thread::sleep_for(50ms);
  woken.shutdown->notify_waiters();
  woken.thread.join();

  LoopRun unhealthy;
  // A cleared health flag stops the loop before any beat.
  unhealthy.health->clear();
  unhealthy.start(scheduler.url(), 0.05);
  unhealthy.thread.join();  // ends at its first tick, without a beat
  EXPECT_EQ(unhealthy.counter->value(), 0);

  LoopRun unparsable;
  // A base that cannot be parsed does not stop the loop. The counter still advances each tick,
  // though nothing is sent.
  unparsable.start(std::string("nothing-here:"), 0.05);
  ASSERT_TRUE(tavrin::testing::wait_until([&] { return unparsable.counter->value() >= 2; }, 2s));
  unparsable.done->notify_one();
  unparsable.thread.join();
  EXPECT_TRUE(scheduler.all_received().empty());
}

// A node with keys, a context and a job sealed to it.
class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init must succeed before any keys are made. The context holds the node's box private
    // key, and the trust domain is the node's own device.
    ASSERT_GE(sodium_init(), 0);
    tavrin::testing::script_healthy_model_server(model_server_);
    keys_ = *generate_node_keys();
    crypto_box_keypair(caller_pub_.data(), caller_sec_.data());
    context_.node_id = "node-1";
    context_.box_private = SecretBytes(keys_.box_private);
    context_.model_server_base = model_server_.url();
    context_.trust_domain = {"self_device", "node-1", "", "SELF_DEVICE:node-1"};
    context_.health_flag = std::make_shared<HealthFlag>();
    context_.shutdown_signal = std::make_shared<ShutdownSignal>();
    context_.signing_key = std::make_shared<const SigningKey>(*node_signing_key(keys_));
    stats_ = init_agent_stats();
  }

  // Seals the input to the node's own box public key and names that key as the recipient, so
  // run_job can open it with context_.box_private. The caller's key is a separate pair.
  RunRequest request_for(const std::string& input) {
    RunRequest request;
    request.job_id = "job-1";
    request.ciphertext_b64 = tavrin::encode_base64(*seal_output(tavrin::as_bytes(input), keys_.box_public));
    request.recipient_pub_b64 = tavrin::encode_base64(keys_.box_public);
    request.caller_box_pub_b64 = tavrin::encode_base64(caller_pub_);
    request.caller_id = "c";
    return request;
  }

  ScriptedServer model_server_;
  NodeKeys keys_;
  std::array<uint8_t, 32> caller_pub_{}, caller_sec_{};
  AgentContext context_;
  std::shared_ptr<AgentStats> stats_;
};

TEST_F(JobRunnerTest, WithoutAnExecutorTheModelServerGenerates) {
  // With no executor, run_job posts to the model server. The three whitespace-separated words give
  // input_tokens 3, and the prompt reaches the server unchanged.
  auto receipt = run_job(context_, *stats_, request_for(R"({"prompt":"a  b\tc","model":"mistral"})"), nullptr, nullptr);
  ASSERT_TRUE(receipt) << job_error_text(receipt.error());
  EXPECT_EQ(receipt->receipt.input_tokens, 3);
  EXPECT_EQ(receipt->receipt.output_tokens, 4);
  EXPECT_EQ(receipt->receipt.model_id, "mistral");
  EXPECT_EQ(receipt->receipt.node_id, "node-1");
  const auto posts = model_server_.received("/api/generate");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["prompt"], "a  b\tc");
  // A written receipt raises receipts_written and becomes last_receipt_hash, the parent for the
  // next receipt.
  EXPECT_EQ(stats_->receipts_written, 1);
  EXPECT_EQ(stats_->last_receipt_hash, *receipt->content_hash);
}

TEST_F(JobRunnerTest, FailuresBeforeTheSealLeaveTheStatisticsAlone) {
  StubExecutor stub(default_agent_config());
  struct Case {
    std::string name;
    std::function<void(RunRequest&, AgentContext&)> change;
    JobError::Kind kind;
  };
  // Every row fails before any input is used. A cleared health flag gives NodeKilled, and a bad
  // recipient key or short caller key gives DecryptionFailed. A customer_id gives TrustDenied even
  // with ciphertext that is not base64, so trust is checked before decoding.
  const std::vector<Case> cases = {
      {"flag off",
       [](RunRequest&, AgentContext& c) { c.health_flag = std::make_shared<HealthFlag>(), c.health_flag->clear(); },
       JobError::Kind::NodeKilled},
      {"recipient key not base64", [](RunRequest& r, AgentContext&) { r.recipient_pub_b64 = "abc"; },
       JobError::Kind::DecryptionFailed},
      {"caller key too short", [](RunRequest& r, AgentContext&) { r.caller_box_pub_b64 = "AAAA"; },
       JobError::Kind::DecryptionFailed},
      {"denial before decoding",
       [](RunRequest& r, AgentContext&) {
         r.ciphertext_b64 = "!";
         r.customer_id = "acme";
       },
       JobError::Kind::TrustDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest request = request_for(R"({"prompt":"p"})");
    // The context is copied for each row, so one row's change does not carry into the next.
    AgentContext context = context_;
    c.change(request, context);
    auto result = run_job(context, *stats_, request, &stub, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
  }
  EXPECT_EQ(stats_->receipts_written, 0);
  EXPECT_EQ(stats_->last_receipt_hash, "");
  EXPECT_TRUE(model_server_.all_received().empty()) << "nothing was generated or probed";
}

TEST_F(JobRunnerTest, AnExecutorFailureEndsTheHeartbeats) {
  // Sleeps 250 ms and then reports a memory cap. run_job turns this into SandboxBlocked with the
  // text shown below.
  struct Failing final : JobExecutor {
    std::expected<std::filesystem::path, std::string> prepare_scratch() override { return "/tmp"; }
    void cleanup_scratch(const std::filesystem::path&) override {}
    std::expected<ExecOutcome, ExecutorError> run(std::string_view, std::string_view, uint32_t) override {
      std::this_thread::sleep_for(250ms);
      return CapExceeded{"memory"};
    }
    std::optional<std::string> sandbox_status() const override { return std::nullopt; }
  } failing;
  ScriptedServer scheduler;
  context_.scheduler_url = scheduler.url();
  // Beats every 0.1 s during the 250 ms run give at least one heartbeat.
  context_.heartbeat_interval_seconds = 0.1;
  auto result = run_job(context_, *stats_, request_for(R"({"prompt":"p"})"), &failing, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JobError::Kind::SandboxBlocked);
  EXPECT_EQ(result.error().detail, "cap exceeded: memory");
  const size_t beats = scheduler.received("/v1/jobs/job-1/heartbeat").size();
  EXPECT_GE(beats, 1u);
  // No beat may arrive in the 400 ms after run_job returns, so the progress loop is ended on the
  // failure path too.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(scheduler.received("/v1/jobs/job-1/heartbeat").size(), beats) << "no beat after the end";
}

TEST(AgentHost, ChoosesByEnvironmentRankAndRoute) {
  using Probe = std::map<std::string, Ipv4Address>;
  struct Case {
    std::string name;
    std::optional<std::string> env;
    Probe answers;  // "host:port" -> address
    std::string scheduler;
    std::string host;
  };
  // A non-blank variable, trimmed, decides without any probe. Otherwise the probed answers are
  // ranked: shared-space addresses first, then private ones, then other public ones, with
  // link-local used only when nothing else answers. Among equal ranks the lower address wins. The
  // scheduler URL adds one more probe target, using 443 for https and 80 for http. An empty or too
  // large port, or a capitalised scheme, skips that probe. Loopback answers are never chosen, and
  // with no usable answer the loopback address is returned.
  const std::vector<Case> cases = {
      {"environment trimmed", std::string("  node.lan \t"), {{"8.8.8.8:9", {10, 0, 0, 5}}}, "", "node.lan"},
      {"blank environment ignored", std::string("   "), {{"8.8.8.8:9", {10, 0, 0, 5}}}, "", "10.0.0.5"},
      {"same address twice",
       std::nullopt,
       {{"8.8.8.8:9", {192, 168, 1, 20}}, {"1.1.1.1:9", {192, 168, 1, 20}}},
       "",
       "192.168.1.20"},
      {"shared space first",
       std::nullopt,
       {{"8.8.8.8:9", {10, 0, 0, 5}}, {"100.64.0.1:9", {100, 72, 3, 4}}},
       "",
       "100.72.3.4"},
      {"outside shared space",
       std::nullopt,
       {{"8.8.8.8:9", {10, 0, 0, 5}}, {"100.64.0.1:9", {100, 128, 0, 1}}},
       "",
       "10.0.0.5"},
      {"lower of equals", std::nullopt, {{"8.8.8.8:9", {172, 16, 0, 9}}, {"1.1.1.1:9", {10, 0, 0, 5}}}, "", "10.0.0.5"},
      {"rank 2 lower",
       std::nullopt,
       {{"8.8.8.8:9", {172, 32, 0, 1}}, {"1.1.1.1:9", {203, 0, 113, 7}}},
       "",
       "172.32.0.1"},
      {"link-local only, https route",
       std::nullopt,
       {{"8.8.8.8:9", {169, 254, 10, 10}}, {"sched.example:443", {192, 168, 5, 5}}},
       "https://sched.example/api/",
       "192.168.5.5"},
      {"http with port", std::nullopt, {{"s:8080", {10, 1, 1, 1}}}, "http://s:8080", "10.1.1.1"},
      {"empty port", std::nullopt, {{"s:80", {10, 1, 1, 1}}}, "http://s:", "127.0.0.1"},
      {"port too big", std::nullopt, {{"s:65536", {10, 1, 1, 1}}}, "http://s:65536", "127.0.0.1"},
      {"capital scheme", std::nullopt, {{"s:80", {10, 1, 1, 1}}}, "HTTP://s", "127.0.0.1"},
      {"route is loopback", std::nullopt, {{"s:80", {127, 0, 1, 1}}}, "http://s", "127.0.0.1"},
      {"route is link-local", std::nullopt, {{"s:80", {169, 254, 3, 3}}}, "http://s", "169.254.3.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    auto probe = [&](std::string_view host, uint16_t port) -> std::optional<Ipv4Address> {
      ++probes;
      auto it = c.answers.find(std::string(host) + ":" + std::to_string(port));
      if (it == c.answers.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(choose_agent_host(c.scheduler, c.env, probe), c.host);
    // Only the trimmed-variable row counts probes: a usable variable must skip probing entirely.
    if (c.env && c.name == "environment trimmed") {
      EXPECT_EQ(probes, 0) << "no probe when the variable decides";
    }
  }
}

TEST(AgentHost, RealProbeOfTheLoopbackRoute) {
  // Probing the loopback target yields an address in the loopback range. A host name that cannot
  // resolve gives nullopt.
  auto address = probe_local_address("127.0.0.1", 9);
  ASSERT_TRUE(address);
  EXPECT_EQ((*address)[0], 127);
  EXPECT_FALSE(probe_local_address("no such host.invalid", 9));
}

TEST(AgentStatsOps, RecordRollsTheDayAndIgnoresNegatives) {
  auto stats = init_agent_stats();
  stats->credit = {"2000-01-01", 100, 40, 9, 3};
  // The stale credit day is replaced and the day counters restart from this job. The totals become
  // 100 + 7 = 107 cents, and today holds 7 cents, 5 tokens and 1 job.
  record_job_done(*stats, 7, 5);
  EXPECT_NE(stats->credit.credit_day, "2000-01-01");
  EXPECT_EQ(stats->credit.credit_cents_total, 107);
  EXPECT_EQ(stats->credit.credit_cents_today, 7);
  EXPECT_EQ(stats->credit.tokens_today, 5u);
  EXPECT_EQ(stats->credit.jobs_today, 1u);
  // Negative cents and tokens add nothing but still count as a job and a receipt.
  record_job_done(*stats, -4, -9);
  EXPECT_EQ(stats->credit.credit_cents_total, 107);
  EXPECT_EQ(stats->credit.tokens_today, 5u);
  EXPECT_EQ(stats->credit.jobs_today, 2u);
  EXPECT_EQ(stats->receipts_written, 2);
  ASSERT_TRUE(stats->last_job_at);
  EXPECT_EQ(stats->last_job_at->size(), 24u);  // 2026-06-01T08:15:30.250Z

  stats->last_receipt_hash = "h1";
  // With no parent given, the last receipt hash chains the next receipt. A given parent is used as
  // it is.
  EXPECT_EQ(parent_receipt_hash_for(*stats, std::nullopt), "h1");
  EXPECT_EQ(parent_receipt_hash_for(*stats, std::string()), "") << "a given empty parent stays empty";
  EXPECT_EQ(parent_receipt_hash_for(*stats, std::string("p")), "p");

  // The snapshot carries the same counts as the statistics it was taken from.
  const HealthSnapshot snapshot = health_snapshot(*stats);
  EXPECT_EQ(snapshot.receipts_written, 2);
  EXPECT_EQ(snapshot.jobs_today, 2u);
  EXPECT_FALSE(snapshot.last_job_age_seconds);
  EXPECT_GE(snapshot.uptime_seconds, 0.0);
}

TEST(StubExecutorRun, CountsPromptBytes) {
  StubExecutor stub(default_agent_config());
  // The output names the model and the prompt length in bytes. This prompt is 6 bytes, two of them
  // escaped, so bytes are counted rather than characters.
  auto outcome = stub.run("llama3.2", "h\xC3\xA9llo", 0);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<Completed>(*outcome).output, "stub-unsandboxed:llama3.2:6");
  // Each call gives a new path and creates nothing on disk.
  auto a = stub.prepare_scratch();
  auto b = stub.prepare_scratch();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(std::filesystem::exists(*a));
  stub.cleanup_scratch(*a);  // missing: ignored
}

}  // namespace
}  // namespace dormiq
