// /v1/run overhead: requests per second and p50/p99 latency of a sealed job through the agent, next to the same
// model-server stand-in called directly (the probes a job makes). Both answer at once. Run by run_endpoint_bench.sh.
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/job_runner.h"
#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/agent_server/agent_server.h"
#include "dormiq-core/keys/sealed_box.h"

namespace {

using Clock = std::chrono::steady_clock;

// Figures for one measured series: throughput over the whole series, then the median and
// 99th-percentile latency of single calls, in milliseconds.
struct Figures {
  double per_second, p50_ms, p99_ms;
};

// Times `count` calls made one after another, each given its index. Any call that returns false
// ends the process with status 1, so figures only ever come from a full series. Throughput divides
// the count by the wall time of the whole loop, timing bookkeeping included.
template <class Call>
Figures measure(int count, Call call) {
  std::vector<double> ms;
  ms.reserve(count);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!call(i)) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  // After sorting, the median is element size/2 and p99 is element size*99/100, capped at the last
  // element. For 2000 calls these are elements 1000 and 1980; for 50 calls, 25 and 49.
  return {count / total, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  // The number of calls per series comes from the first argument, 2000 when none is given; all
  // four series use the same count.
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (sodium_init() < 0) return 1;

  httplib::Server model_server;
  model_server.Get("/api/version", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"version":"0.5.7"})", "application/json");
  });
  model_server.Post("/api/show", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"digest":"sha256:abc","details":{"quantization_level":"Q4_K_M"}})", "application/json");
  });
  model_server.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"models":[{"name":"llama3.2"}]})", "application/json");
  });
  // Binds a free loopback port, serves on its own thread and waits until it runs, so the first
  // measured request cannot race the listener.
  const int model_port = model_server.bind_to_any_port("127.0.0.1");
  std::thread model_thread([&] { model_server.listen_after_bind(); });
  while (!model_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string model_base = "http://127.0.0.1:" + std::to_string(model_port);

  // The agent gets the private box key and a signing key derived from the same freshly generated
  // keys.
  auto keys = *dormiq::generate_node_keys();
  dormiq::AgentContext context;
  context.node_id = "bench";
  context.box_private = dormiq::SecretBytes(keys.box_private);
  context.model_server_base = model_base;
  context.trust_domain = {"self_device", "bench", "", "SELF_DEVICE:bench"};
  context.health_flag = dormiq::new_health_flag();
  context.shutdown_signal = dormiq::new_agent_slot();
  context.signing_key = std::make_shared<const dormiq::SigningKey>(*dormiq::node_signing_key(keys));
  auto started = dormiq::start_agent_server(std::move(context), dormiq::init_agent_stats(), {}, 0);
  if (!started) return 1;

  // Only the caller's public key is sent. The input is sealed to the agent's own box key, so the
  // agent can open it.
  std::array<uint8_t, 32> caller_pub{}, caller_sec{};
  crypto_box_keypair(caller_pub.data(), caller_sec.data());
  const std::string input = R"({"prompt":"say something short","model":"llama3.2"})";
  nlohmann::json body = {
      {"job_id", "bench"},
      {"attempt_id", 1},
      {"ciphertext_b64", tavrin::encode_base64(*dormiq::seal_output(tavrin::as_bytes(input), keys.box_public))},
      {"recipient_pub_b64", tavrin::encode_base64(keys.box_public)},
      {"caller_box_pub_b64", tavrin::encode_base64(caller_pub)},
      {"caller_id", "bench"}};
  // Serialized once: every request, direct or over HTTP, carries the same job id, attempt id and
  // ciphertext.
  const std::string run_body = body.dump();

  // Reference: the three model-server calls a job makes, each on a fresh connection as the agent makes them.
  const Figures direct = measure(count, [&](int) {
    // A new client per call, so each call also pays for opening its connection.
    httplib::Client c("127.0.0.1", model_port);
    auto v = c.Get("/api/version");
    auto s = c.Post("/api/show", R"({"name":"llama3.2"})", "application/json");
    return v && s && v->status == 200 && s->status == 200;
  });
  // The same probes through the agent's own HTTP client (libcurl), to tell its share from the agent's.
  const Figures probes =
      measure(count, [&](int) { return dormiq::probe_model_facts(model_base, "llama3.2").has_value(); });
  // The job alone, in process: admission, opening, the stub, the probes, pricing, signing, sealing.
  dormiq::RunRequest request = *dormiq::run_request_from_json(run_body);
  // A snapshot of the live state is taken inside each timed call, so its cost is counted; the
  // request itself is parsed only once, before the series.
  const Figures job = measure(count, [&](int) {
    const dormiq::AgentContext snapshot = dormiq::snapshot_context(*started->state);
    return dormiq::run_job(snapshot, *started->state->stats, request, started->state->executor.get(), nullptr)
        .has_value();
  });
  const Figures agent = measure(count, [&](int) {
    httplib::Client c("127.0.0.1", started->port);
    auto r = c.Post("/v1/run", run_body, "application/json");
    return r && r->status == 200;
  });

  std::printf("%-34s %10s %9s %9s\n", "", "req/s", "p50 ms", "p99 ms");
  std::printf("%-34s %10.0f %9.3f %9.3f\n", "model-server stand-in, direct", direct.per_second, direct.p50_ms,
              direct.p99_ms);
  std::printf("%-34s %10.0f %9.3f %9.3f\n", "the same probes, agent's client", probes.per_second, probes.p50_ms,
              probes.p99_ms);
  std::printf("%-34s %10.0f %9.3f %9.3f\n", "run_job in process", job.per_second, job.p50_ms, job.p99_ms);
  std::printf("%-34s %10.0f %9.3f %9.3f\n", "POST /v1/run through the agent", agent.per_second, agent.p50_ms,
              agent.p99_ms);
  // A difference of the two medians, not a median of per-request differences.
  std::printf("agent overhead p50: %.3f ms\n", agent.p50_ms - direct.p50_ms);

  // The agent stops first; stopping the model server lets listen_after_bind return so its thread
  // can be joined.
  started->task.stop_and_join();
  model_server.stop();
  model_thread.join();
  return 0;
}
