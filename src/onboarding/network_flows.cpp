/*
 * Runs the join, leave, mesh-view and worker-start flows of the network page against NetworkDeps.
 * enroll_and_join checks the session and the contribution choice. It then either brings up the
 * agent of an already joined node through contribute_worker, or runs new_join: keys from the
 * keystore gate, registration, an agent started under the id "pending", enrollment, settings saved
 * and then published, and the agent recorded. Flows work on a snapshot from settings_copy and
 * write back through state.settings.write(). The agent handle lives in slots.agent under its
 * mutex, and an agent that is started but not yet recorded is stopped on each later failure.
 */
#include "onboarding/network_flows.h"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <shared_mutex>
#include <system_error>
#include <nlohmann/json.hpp>

#include "commands/contribute_switch.h"
#include "common/base64.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "dormiq-core/enrollment/enrollment.h"
#include "dormiq-core/quarn/registration.h"
#include "platform/files.h"
#include "settings/consent_commands.h"
#include "state/app_settings.h"

namespace tavrin {
namespace {

// The model server address used when start-up launched none; the agent's model server base and the
// model port sent at enrollment then both come from it.
constexpr std::string_view kFallbackModelServer = "http://127.0.0.1:11434";
// The choice file belongs to an older version of the app; a settings file of some kilobytes, capped generously.
constexpr std::size_t kChoiceFileCap = 1024 * 1024;

// The answer of every flow here that checks DORMIQ_CONTRIBUTE_ENABLED and finds it off.
std::string refusal() { return std::string(kContributeDisabledText); }

// Holds the read lock only while cloning, so callers work on a snapshot and do not see writes made
// after this point.
AppSettings settings_copy(const AppState& state) { return clone_app_settings(*state.settings.read()); }

std::string model_server_url(const NetworkDeps& deps) {
  return deps.model_server_url.value_or(std::string(kFallbackModelServer));
}

// The port of "http://host:port[/...]", or the scheme's default; 11434 when the URL gives none that reads.
uint16_t model_server_port(std::string_view url) {
  uint16_t fallback = url.starts_with("https://") ? 443 : 80;
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return 11434;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with("]")) return fallback;
  std::string_view digits = authority.substr(colon + 1);
  // Allowing at most five digits keeps std::stoul from overflowing or throwing. An empty port
  // ("host:"), a non-digit port ("host:abc") and, below, a value such as 99999 all give 11434.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 11434;
  const unsigned long port = std::stoul(std::string(digits));
  return port <= 65535 ? static_cast<uint16_t>(port) : 11434;
}

// Appended to the "node keys not available" errors. A status that cannot be serialized becomes
// fixed text instead of an error, so the key failure is still the one reported.
std::string keystore_status_text(const NetworkDeps& deps) {
  auto json = deps.keystore_status_json();
  return json ? *json : std::string("unserializable_status");
}

// The flow's text for a listener that could not be opened: the in-use sentence naming 9100, else the error's own.
std::string bind_error_text(const dormiq::AgentBindError& failure) {
  // An os_error of 0 carries no system code, so the failure's own text is used; otherwise the code
  // is mapped through the generic error category.
  if (failure.os_error == 0) return failure.text;
  return dormiq::agent_bind_error_text(std::error_code(failure.os_error, std::generic_category()));
}

// The flag the agent answers by: the server makes one of its own for every agent it starts.
std::shared_ptr<dormiq::HealthFlag> agent_health_flag(const dormiq::StartedAgent& agent) {
  // Read under a shared lock on the agent state's context mutex, so it does not race writers that
  // take that mutex exclusively.
  std::shared_lock lock(agent.state->context_mutex);
  return agent.state->context.health_flag;
}

// Fills the agent identity. The box private key is copied into SecretBytes, the signing key is
// moved into a shared const, and the trust domain is derived from the node id passed in, which is
// "pending" during a new join. The heartbeat interval is 1 second. The stats are the slots' shared
// counters, so they carry over across agent restarts.
AgentStartRequest agent_start_request(const NetworkDeps& deps, const RuntimeSlots& slots, const std::string& node_id,
                                      const NodeKeys& keys, dormiq::SigningKey signing, std::string scheduler_url,
                                      std::shared_ptr<dormiq::HealthFlag> flag,
                                      std::shared_ptr<dormiq::ShutdownSignal> signal, std::vector<std::string> seed) {
  AgentStartRequest request;
  dormiq::AgentContext& identity = request.identity;
  identity.node_id = node_id;
  identity.box_private = dormiq::SecretBytes(keys.box_private);
  identity.model_server_base = model_server_url(deps);
  identity.trust_domain = dormiq::self_device_trust_domain(node_id);
  identity.scheduler_url = std::move(scheduler_url);
  identity.health_flag = std::move(flag);
  identity.shutdown_signal = std::move(signal);
  identity.signing_key = std::make_shared<const dormiq::SigningKey>(std::move(signing));
  identity.heartbeat_interval_seconds = 1.0;
  request.stats = slots.agent_stats;
  request.allowlist_seed = std::move(seed);
  request.port = deps.agent_port;
  return request;
}

// An agent that no record holds yet: told to stop, and stopped, so its port is free again.
void stop_unrecorded(const std::shared_ptr<dormiq::ShutdownSignal>& signal, dormiq::StartedAgent& agent) {
  // The stop signal and the cleared health flag come before the join, which waits for the agent's
  // task to finish.
  signal->notify_waiters();
  agent_health_flag(agent)->clear();
  agent.task.stop_and_join();
}

void record_agent(RuntimeSlots& slots, dormiq::StartedAgent agent, std::shared_ptr<dormiq::ShutdownSignal> signal,
                  std::string node_id) {
  // Takes the flag from the started agent's state rather than the one put in the request, because
  // the server gives each agent a flag of its own.
  auto flag = agent_health_flag(agent);
  std::lock_guard lock(slots.agent.mutex);
  // A record already there is released without stopping its task.
  slots.agent.agent.emplace(std::move(agent.task), std::move(signal), std::move(flag), std::move(agent.state));
  // Set while the slot mutex is still held, so start_step always sees the record and its node id
  // change together.
  slots.agent_node_id = std::move(node_id);
}

// Order: node keys from the gate (waiting up to worker_keys_budget), the stored node id, then the
// signing key derived from the keys. Only after these does the slot change. When a record exists
// for another node, it is taken out and its health flag and shutdown signal are handed to the new
// agent.
Status start_step(const NetworkDeps& deps, const AppSettings& copy, AppState& state, RuntimeSlots& slots) {
  if (!DORMIQ_CONTRIBUTE_ENABLED) return error(refusal());
  // Keys come from the keystore gate only, never from the settings record.
  auto keys = deps.wait_for_node_keys(deps.worker_keys_budget);
  if (!keys) return error("node keys not available yet: " + keystore_status_text(deps));
  if (!copy.node_id) return error("missing node_id");
  auto signing = dormiq::node_signing_key(*keys);
  if (!signing) return error(std::string(dormiq::seal_error_text(signing.error())));
  const std::string& node_id = *copy.node_id;

  std::optional<dormiq::AgentHandle> taken;
  {
    std::lock_guard lock(slots.agent.mutex);
    // The agent of this very node already serves: keep it.
    if (slots.agent.agent && slots.agent_node_id == node_id) return {};
    // Empties the slot while the lock is held, so the lock can be released during the agent start.
    taken = std::exchange(slots.agent.agent, std::nullopt);
  }
  auto flag = taken ? taken->health_flag : dormiq::new_health_flag();
  auto signal = taken ? taken->shutdown_signal : dormiq::new_agent_slot();
  auto started = deps.start_agent(agent_start_request(deps, slots, node_id, *keys, std::move(*signing),
                                                      copy.scheduler_url, flag, signal, copy.warm_models));
  if (!started) return error(bind_error_text(started.error()));
  // The bound port comes from the started agent, not from deps.agent_port.
  state.agent.write()->agent_port = started->port;
  record_agent(slots, std::move(*started), std::move(signal), node_id);
  return {};
}

// The fields a successful enrollment sets.
struct Enrollment {
  std::string scheduler_url;
  std::string enroll_token;
  std::string node_id;
  std::string node_name;
  std::vector<std::string> warm_models;
  NodeKeys keys;
  AssessmentResult assessment;
  HostCapacity host_capacity;
};

// Applied twice by new_join, once to the copy that is saved and once to the live settings, so both
// hold the same fields. The recommendation comes from the assessment, and autostart and joined
// become true.
void apply_enrollment(AppSettings& s, const Enrollment& e) {
  s.keys = e.keys;
  s.assessment = e.assessment;
  s.host_capacity = e.host_capacity;
  s.model_recommendation = e.assessment.recommendation;
  s.scheduler_url = e.scheduler_url;
  s.enroll_token = e.enroll_token;
  s.node_id = e.node_id;
  s.node_name = e.node_name;
  s.warm_models = e.warm_models;
  s.autostart = true;
  s.joined = true;
}

// Clears only the enrollment: scheduler_url, keys, node_name and warm_models stay. With node_id
// gone, a later enroll_and_join takes the new_join path.
void apply_leave(AppSettings& s) {
  s.joined = false;
  s.node_id.reset();
  s.enroll_token.reset();
  s.autostart = false;
}

// Turns a thrown std::exception into an error carrying the prefix; other exception types still
// propagate. The result wraps the body's own return type, so a body that returns a Status yields a
// nested result that callers check twice, as new_join does for the keystore write.
template <class F>
auto run_task(F&& body, std::string_view failure_prefix) -> Result<std::invoke_result_t<F>> {
  try {
    return body();
  } catch (const std::exception& e) {
    return error(fmt::format("{}{}", failure_prefix, e.what()));
  }
}

Result<std::string> new_join(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots,
                             const auth::RiraveSession& session, const auth::AuthConfig& config,
                             const AppSettings& copy) {
  // Node keys: only the keystore gate's.
  auto keys = deps.wait_for_node_keys(deps.join_keys_budget);
  if (!keys) return error("node keys not available yet, cannot enroll: " + keystore_status_text(deps));
  auto persisted = run_task([&] { return deps.persist_node_keys_checked(*keys); }, "keystore write task failed: ");
  if (!persisted) return error(persisted.error());
  if (!*persisted) return error(persisted->error());

  // Node profile and registration.
  const bool runtime_flag = deps.model_server_url.has_value() || deps.is_model_runtime_installed();
  const HostFacts facts = deps.probe_host(runtime_flag);
  const std::string box_text = dormiq::encode_base64_padded(keys->box_public);
  auto signing = dormiq::node_signing_key(*keys);
  if (!signing) return error(std::string(dormiq::seal_error_text(signing.error())));
  auto registered = dormiq::register_node(*deps.http, config.control_plane_url, "tavrin", session.access_token,
                                          box_text, *signing, facts.profile);
  // Only a failure whose text marks a rejected identity is retried, with one forced session
  // refresh and one more registration; any other failure is returned as it is.
  if (!registered) {
    const std::string text = registered.error().display();
    if (!dormiq::marks_rejected_identity(text)) return error(text);
    auto refreshed = deps.refresh_session_now(config);
    if (!refreshed) return error(refreshed.error());
    registered = dormiq::register_node(*deps.http, config.control_plane_url, "tavrin", refreshed->access_token,
                                       box_text, *signing, facts.profile);
    if (!registered) return error(registered.error().display());
  }
  const std::string scheduler_base = registered->scheduler_url;
  // The scheduler base is checked before any agent starts or any enrollment request goes to it.
  if (auto allowed = dormiq::check_service_base(scheduler_base); !allowed) return error(allowed.error());

  // Model list and agent start with the provisional node id.
  std::vector<std::string> models = copy.warm_models;
  // Fallback order: the stored warm set, then the models the model server lists, then the
  // assessment's served models. The list may still end up empty.
  if (models.empty()) models = deps.list_local_models(model_server_url(deps));
  if (models.empty()) models = facts.assessment.served_models;
  const std::string node_name = deps.node_name();
  auto signal = dormiq::new_agent_slot();
  auto started = deps.start_agent(agent_start_request(deps, slots, "pending", *keys, std::move(*signing),
                                                      scheduler_base, dormiq::new_health_flag(), signal, models));
  if (!started) return error(bind_error_text(started.error()));

  // Enrollment.
  const std::string host = deps.choose_agent_host(scheduler_base);
  dormiq::EnrollInput input{scheduler_base,
                            registered->enroll_token,
                            node_name,
                            models,
                            &*keys,
                            &facts.profile,
                            host,
                            started->port,
                            model_server_port(model_server_url(deps))};
  const auto outcome = dormiq::enroll_node(*deps.http, input);
  // Any outcome other than Accepted stops the agent. Rejected answers the fixed rejection text;
  // the other kinds answer the outcome's own error.
  if (outcome.kind != dormiq::EnrollOutcome::Kind::Accepted) {
    stop_unrecorded(signal, *started);
    if (outcome.kind == dormiq::EnrollOutcome::Kind::Rejected) return error(std::string(dormiq::kEnrollRejectedText));
    return error(outcome.error);
  }
  const std::string& node_id = outcome.node_id;
  // The running agent switches from "pending" to the id the scheduler assigned.
  dormiq::set_agent_node_id(*started->state, node_id);

  const Enrollment enrollment{scheduler_base, registered->enroll_token, node_id,       node_name, models,
                              *keys,          facts.assessment,         facts.capacity};
  // Saved first, published after: the page never sees "joined" that the store does not hold.
  AppSettings to_save = settings_copy(state);
  apply_enrollment(to_save, enrollment);
  if (auto saved = deps.persist_settings(to_save); !saved) {
    stop_unrecorded(signal, *started);
    return error(saved.error());
  }
  apply_enrollment(*state.settings.write(), enrollment);
  state.agent.write()->agent_port = started->port;
  // At this point the enrollment is already stored and published, so after this failure a later
  // enroll_and_join finds joined with a node id and takes the restart path.
  if (auto login = deps.set_os_autostart(true); !login) {
    // Nothing would ever stop an agent that no record holds.
    stop_unrecorded(signal, *started);
    state.agent.write()->agent_port.reset();
    return error(login.error());
  }
  // Recording comes last, so no failure above leaves a record behind.
  record_agent(slots, std::move(*started), std::move(signal), node_id);
  return node_id;
}

}  // namespace

// Checks in this order: a revocation always answers no; current consent answers yes; only then is
// the older file read. Its read follows a final symlink and is capped at kChoiceFileCap. Only a
// JSON object whose "contribution_choice" is exactly the string "contribute" counts as yes. Other
// values and non-objects answer no without a log line.
bool has_contribution_choice(const DonorConsent& consent, const std::optional<std::filesystem::path>& home) {
  if (consent.revoked_at) return false;
  if (consent_is_current(consent)) return true;
  if (!home) return false;
  const std::filesystem::path file = *home / "Library/Application Support/Tavrin/settings.json";
  auto text =
      platform::read_user_file(file, platform::FinalLink::Follow, platform::UserFileRules{.cap = kChoiceFileCap});
  if (!text) {
    // No file is the usual answer; something else there is worth a line, though the answer stays "no".
    if (text.error().kind != platform::UserFileError::Kind::Missing)
      log_fmt("contribution choice: {} not read: {}", file.string(), text.error().text);
    return false;
  }
  if (!is_valid_utf8(text->bytes)) {
    log_fmt("contribution choice: {} not read: not UTF-8 text", file.string());
    return false;
  }
  auto value = read_json(text->bytes);
  if (!value) {
    log_fmt("contribution choice: {} not read: {}", file.string(), value.error());
    return false;
  }
  if (!value->is_object()) return false;
  auto choice = value->find("contribution_choice");
  return choice != value->end() && choice->is_string() && choice->get_ref<const std::string&>() == "contribute";
}

// The session load runs inside run_task, so a throw becomes an error. A missing session asks the
// user to sign in. A node that is already joined skips registration: contribute_worker starts its
// agent and the stored id is returned, even when contribute_worker starts nothing because the node
// is paused.
Result<std::string> enroll_and_join(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots) {
  if (!DORMIQ_CONTRIBUTE_ENABLED) return error(refusal());
  auto session = run_task([&] { return deps.load_session(); }, "session read task failed: ");
  if (!session) return error(session.error());
  if (!*session) return error("please sign in first");
  const auth::AuthConfig config = deps.auth_config();
  const AppSettings copy = settings_copy(state);
  if (!has_contribution_choice(copy.consent, deps.home_dir()))
    return error("donor consent required before joining mesh");
  if (copy.joined && copy.node_id) {
    TRY_STATUS(contribute_worker(deps, state, slots));
    return *copy.node_id;
  }
  return new_join(deps, state, slots, **session, config, copy);
}

// The draining heartbeat is sent only when a node id and keys are stored; its failure is logged
// and the leave goes on. The agent is stopped before the settings change.
Status leave_mesh(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots) {
  if (!DORMIQ_CONTRIBUTE_ENABLED) return error(refusal());
  const AppSettings copy = settings_copy(state);
  if (copy.node_id && copy.keys) {
    auto sent = dormiq::send_draining_heartbeat(*deps.http, *deps.clock, copy.scheduler_url, *copy.node_id,
                                                copy.keys->sign_private);
    if (!sent) log_line("leave: draining heartbeat failed: " + sent.error());
  }
  dormiq::stop_agent(slots.agent, state);
  AppSettings saved;
  {
    // Clearing and cloning under the same write lock makes the saved copy match the live settings
    // exactly.
    auto current = state.settings.write();
    apply_leave(*current);
    saved = clone_app_settings(*current);
  }
  // A failed save is returned, but the live settings have already been cleared by then. A failure
  // to remove start at login is only logged.
  TRY_STATUS(deps.persist_settings(saved));
  if (auto login = deps.set_os_autostart(false); !login)
    log_line("leave: start at login not removed: " + login.error());
  return {};
}

Result<std::optional<dormiq::NodeStatus>> get_mesh_view(const NetworkDeps& deps, const AppState& state) {
  if (!DORMIQ_CONTRIBUTE_ENABLED) return error(refusal());
  const AppSettings copy = settings_copy(state);
  // Without a node id the answer is an empty optional, which encode_mesh_view_reply turns into
  // "null".
  if (!copy.node_id) return std::optional<dormiq::NodeStatus>();
  auto status = dormiq::fetch_own_node_status(*deps.http, copy.scheduler_url, *copy.node_id);
  if (!status) return error(std::string(dormiq::mesh_error_text(status.error())));
  // A status answered for any node other than the stored one is refused.
  if (status->node_id != *copy.node_id) return error("mesh guard: node mismatch");
  return std::optional(std::move(*status));
}

std::string encode_mesh_view_reply(const std::optional<dormiq::NodeStatus>& view) {
  return view ? dormiq::node_status_to_text(*view) : std::string("null");
}

Status contribute_worker(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots) {
  // The snapshot is taken before the enable check. When contribution is off the answer is success,
  // not the refusal, so start-up does not log a skip.
  const AppSettings copy = settings_copy(state);
  if (!DORMIQ_CONTRIBUTE_ENABLED) return {};
  // Only a joined machine whose consent still stands and that is not paused serves jobs.
  if (!copy.joined || !consent_is_current(copy.consent) || copy.policy.user_paused || copy.policy.instant_off)
    return {};
  return start_step(deps, copy, state, slots);
}

void mesh_worker_start(const NetworkDeps& deps, AppState& state, RuntimeSlots& slots,
                       const std::function<void(std::string_view)>& log) {
  // Never fails toward its caller; any reason the worker did not start goes to the given log.
  if (auto done = contribute_worker(deps, state, slots); !done) log("mesh worker start skipped: " + done.error());
}

}  // namespace tavrin
