/*
 * Wires the network client's dependencies to the running shell. It fills a NetworkDeps with an
 * HTTP client, the stored session and its refresh, the keystore gate's keys and status, key and
 * settings persistence, start-at-login, the model server address, the job agent and the home
 * folder. Most members are lambdas that capture the shared pointers they need, so those services
 * live as long as the returned deps. wait_for_gate_keys lets the client wait out a keystore read
 * that is still in progress instead of treating it as having no keys.
 */
#include "onboarding/product_network.h"

#include <thread>

#include "dormiq-core/keys/key_storage.h"
#include "dormiq-core/keys/system_key_places.h"
#include "keystore_gate/keystore_gate.h"
#include "onboarding/network_outside.h"
#include "onboarding/network_session.h"
#include "settings/settings_commands.h"

namespace tavrin {
namespace {

// Looks every 100 ms while the gate's read has not ended, up to the budget; then answers what is installed.
std::optional<NodeKeys> wait_for_gate_keys(std::chrono::milliseconds budget) {
  // steady_clock keeps a change of the wall clock from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    if (auto keys = node_keys_snapshot()) return keys;
    const auto status = keystore_status_snapshot();
    // These three states mean the gate may still deliver keys; any other state is final, so
    // waiting longer could not change the answer.
    const bool waiting = std::holds_alternative<KeystoreStatus::NotStarted>(status.kind) ||
                         std::holds_alternative<KeystoreStatus::Pending>(status.kind) ||
                         std::holds_alternative<KeystoreStatus::Blocked>(status.kind);
    // A fresh snapshot instead of nullopt returns keys that arrived since the check above. E.g. a
    // 1 s budget allows about ten 100 ms sleeps before this line gives up.
    if (!waiting || std::chrono::steady_clock::now() >= deadline) return node_keys_snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::shared_ptr<NetworkDeps> product_network_deps(std::shared_ptr<StoreFolder> stores,
                                                  std::function<Result<std::shared_ptr<StartAtLogin>>()> start_at_login,
                                                  std::shared_ptr<const auth::SessionServices> session,
                                                  std::shared_ptr<const Clock> clock,
                                                  std::shared_ptr<HostProbe> probe,
                                                  std::optional<std::string> model_server_url) {
  auto deps = std::make_shared<NetworkDeps>();
  deps->http = std::make_shared<http::CurlHttpClient>();
  deps->clock = std::move(clock);
  // The session services are held by the captured shared_ptr, and the store is read afresh on each
  // call rather than once here.
  deps->load_session = [session] { return session->refresh.store->load(); };
  deps->auth_config = session->auth_config;
  deps->refresh_session_now = refresh_even_if_not_due(session->refresh);
  deps->wait_for_node_keys = wait_for_gate_keys;
  // The status is snapshotted and encoded at call time, so each caller sees the gate's current
  // state.
  deps->keystore_status_json = []() -> Result<std::string> {
    std::string out;
    out.reserve(128);
    encode_keystore_status(keystore_status_snapshot(), out);
    return out;
  };
  deps->persist_node_keys_checked = [](NodeKeys keys) {
    return dormiq::persist_node_keys_checked(dormiq::system_key_places(), std::move(keys));
  };
  // Capturing the shared_ptr by value keeps the settings folder alive as long as this lambda.
  deps->persist_settings = [stores](const AppSettings& settings) { return persist_settings(*stores, settings); };
  // The start-at-login object comes from the factory on every call; if it cannot be made, that
  // error is returned and set_enabled is not tried.
  deps->set_os_autostart = [start_at_login](bool enabled) -> Status {
    auto login = start_at_login();
    if (!login) return error(login.error());
    return (*login)->set_enabled(enabled);
  };
  deps->model_server_url = std::move(model_server_url);
  // The probe is moved on to plug_in_job_agent together with the deps being built and is not used
  // here afterwards.
  plug_in_job_agent(*deps, std::move(probe));
  deps->home_dir = []() -> std::optional<std::filesystem::path> {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives no home folder rather than an empty path.
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
  };
  return deps;
}

}  // namespace tavrin
