/*
 * Answers the first-run hardware question. probe_hardware measures the host and asks the model
 * catalogue for recommendations. It stores both in the shared settings and fills a
 * ProbeHardwareReply, which encode_probe_hardware_reply then writes as JSON in a fixed key order.
 */
#include "onboarding/probe_hardware.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "dormiq-core/model_manager/catalog/catalog.h"
#include "dormiq-core/model_manager/catalog/recommend.h"

namespace tavrin {

std::string_view local_speed_note() {
  return "This computer has no dedicated graphics card, so Local searches will be slow here (hours instead of "
         "minutes). Tavrin downloads only a small, modest set of local models. Halvo runs on PELLISK's hosted "
         "service and is much faster - we recommend Halvo on this computer.";
}

ProbeHardwareReply probe_hardware(AppState& state, HostProbe& probe,
                                  const std::optional<std::string>& model_server_url) {
  ProbeHardwareReply reply;
  reply.capacity = probe.probe_host_capacity();
  // load_model_catalog is called on every probe, and the recommendation is worked out from the
  // capacity measured just above.
  reply.recommendation = dormiq::recommend_models(reply.capacity, dormiq::load_model_catalog());
  {
    // Copies made before the lock; it is held for the two assignments only.
    HostCapacity capacity = reply.capacity;
    Recommendation recommendation = reply.recommendation;
    auto settings = state.settings.write();
    settings->host_capacity = std::move(capacity);
    settings->model_recommendation = std::move(recommendation);
  }
  // The note follows from this one GPU check alone, which keeps local_note set exactly when
  // local_slow is.
  reply.local_slow = dormiq::pc_without_dedicated_gpu(reply.capacity);
  if (reply.local_slow) reply.local_note = std::string(local_speed_note());
  // A launched model server counts as proof that a runtime is present; the || short-circuits, so
  // the probe's own check only runs when no server was launched.
  reply.ollama_installed = model_server_url.has_value() || probe.is_model_runtime_installed();
  return reply;
}

std::string encode_probe_hardware_reply(const ProbeHardwareReply& reply) {
  // ordered_json keeps keys in insertion order, so the text follows the order of the assignments
  // below.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["capacity"] = record_json<nlohmann::ordered_json>(reply.capacity);
  out["recommendation"] = record_json<nlohmann::ordered_json>(reply.recommendation);
  out["ollama_installed"] = reply.ollama_installed;
  out["local_slow"] = reply.local_slow;
  // An absent note becomes JSON null rather than a missing key, so all five keys are always
  // present.
  out["local_note"] = reply.local_note ? nlohmann::ordered_json(*reply.local_note) : nlohmann::ordered_json(nullptr);
  return write_json(out);
}

}  // namespace tavrin
