/*
 * Builds the status reply from a brief read of the shared state plus a query of the keystore gate,
 * and writes it as compact JSON. build_app_status copies everything it needs out of the three
 * guarded parts, releases their locks, and only then asks the gate. set_instant_off changes one
 * policy flag under the settings write lock and answers with a freshly built status.
 */
#include "state/app_status.h"

#include <algorithm>

#include "common/json_write.h"

namespace tavrin {

AppStatus build_app_status(const AppState& state, const KeystoreStatusSource& keystore) {
  AppStatus status;
  {
    // Lock order: settings, statistics, agent.
    auto settings = state.settings.read();
    auto statistics = state.statistics.read();
    status.state = std::string(contribution_state_name(statistics->state_index));
    status.activity_pct = statistics->activity_pct;
    // With no counters yet, every count keeps the AppStatus zero default and models stays empty.
    if (const auto& counters = statistics->counters) {
      status.jobs_today = counters->jobs_today;
      status.tokens_today = counters->tokens_today;
      status.credit_cents_today = counters->credit_cents_today;
      status.credit_cents_total = counters->credit_cents_total;
      status.models = counters->models;
      // Negative counts are clamped before the unsigned cast: an inflight_count of -2 reports 0
      // instead of wrapping to 4294967294.
      status.inflight_count = static_cast<std::uint32_t>(std::max(counters->inflight_count, 0));
      status.receipts_written = static_cast<std::uint32_t>(std::max(counters->receipts_written, 0));
    }
    status.consent_active = consent_is_current(settings->consent);
    status.enrolled = settings->joined;
    status.engine_enabled = settings->engine_enabled;
    // Taken while the statistics lock is still held, which is why idle_seconds can still be read
    // from it below.
    auto agent = state.agent.read();
    status.agent_port = agent->agent_port;
    status.idle_seconds = statistics->idle_seconds;
  }
  // Two separate calls, each with its own snapshot of the gate.
  status.keystore = keystore.status_snapshot();
  status.keystore_explain = keystore.explain_text();
  status.engine_running = false;
  return status;
}

// The temporary source lives until this call returns, which covers both of its queries.
AppStatus build_app_status(const AppState& state) { return build_app_status(state, NotStartedKeystore()); }

void app_status_to_text(const AppStatus& status, std::string& out) {
  using Json = nlohmann::ordered_json;
  // An empty model list is written as [] rather than null.
  Json models = Json::array();
  for (const auto& model : status.models) models.push_back(model);
  Json reply = Json::object();
  reply["state"] = status.state;
  reply["activity_pct"] = status.activity_pct;
  reply["jobs_today"] = status.jobs_today;
  reply["tokens_today"] = status.tokens_today;
  reply["credit_cents_today"] = status.credit_cents_today;
  reply["credit_cents_total"] = status.credit_cents_total;
  reply["enrolled"] = status.enrolled;
  reply["consent_active"] = status.consent_active;
  // An absent port is written as null, so the member is always present.
  reply["agent_port"] = status.agent_port ? Json(*status.agent_port) : Json(nullptr);
  reply["idle_seconds"] = json_float<Json>(status.idle_seconds);
  reply["models"] = std::move(models);
  reply["inflight_count"] = status.inflight_count;
  reply["receipts_written"] = status.receipts_written;
  reply["engine_enabled"] = status.engine_enabled;
  reply["engine_running"] = status.engine_running;
  reply["keystore"] = keystore_status_json(status.keystore);
  reply["keystore_explain"] = status.keystore_explain;
  append_json(out, reply);
}

std::string reply_app_status(const AppStatus& status) {
  std::string out;
  app_status_to_text(status, out);
  return out;
}

AppStatus set_instant_off(AppState& state, bool off, const KeystoreStatusSource& keystore) {
  // The WriteAccess temporary is destroyed at the end of this statement, so the write lock is
  // released before build_app_status takes its read lock on the same mutex.
  state.settings.write()->policy.instant_off = off;
  return build_app_status(state, keystore);
}

}  // namespace tavrin
