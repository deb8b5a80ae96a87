#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/budgeted_read.h"
#include "auth/session.h"
#include "dormiq-core/agent/agent_stats.h"
#include "common/base64.h"
#include "dormiq-core/keys/node_keys.h"
#include "agent_recorder.h"
#include "network_standins.h"
#include "onboarding/network_flows.h"
#include "onboarding/network_session.h"
#include "settings/settings_commands.h"
#include "settings/store.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

// Returns one constant wall-clock value and zero for both monotonic readings, so anything stamped
// or compared against now comes out the same on every run.
class FixedClock final : public Clock {
 public:
  int64_t unix_ms() const override { return 1780306205123; }  // 2026-06-01T09:30:05.123Z
  std::chrono::nanoseconds since_boot() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
};

// An unsigned JWT whose payload carries `exp` (the refresh reads only that).
inline std::string jwt_with_exp(int64_t exp) {
  // The payload is built as raw JSON text and encoded base64url without '=' padding between a
  // fixed header segment and a fixed signature word; for example, exp 100 gives the payload
  // {"sub":"u","exp":100}.
  const std::string payload = R"({"sub":"u","exp":)" + std::to_string(exp) + "}";
  return "e30." + encode_base64url_unpadded(as_bytes(payload)) + ".sig";
}

// One machine: its state, settings store, credential store, keystore gate, job agents (the real server, on a
// loopback port of its own unless a test asks for 9100), and the three services.
struct Machine {
  // Every member, including deps, which is declared last, is built before this body runs, so the
  // lambdas below can capture this and reach the stores, home and standins safely.
  Machine() {
    AppSettings settings = default_app_settings();
    settings.consent = {"2026-06-01T09:00:00.000Z", std::nullopt, default_consent_version()};
    state = std::make_shared<AppState>(std::move(settings));
    slots = std::make_shared<RuntimeSlots>();
    slots->agent_stats = dormiq::init_agent_stats();
    // Filling the two secrets with constants gives the same gate keys on every run;
    // wait_for_node_keys hands these back while keys_installed is true.
    std::array<uint8_t, 32> box{};
    std::array<uint8_t, 32> seed{};
    box.fill(11);
    seed.fill(22);
    gate_keys = dormiq::node_keys_from_secrets(box, seed);

    auto& d = *deps;
    d.http = std::make_shared<http::CurlHttpClient>();
    d.clock = std::make_shared<FixedClock>();
    // These callbacks capture this, so the Machine must stay at one address while deps is in use.
    d.load_session = [this] { return session_store->load(); };
    d.auth_config = [this] {
      auth::AuthConfig config;
      config.control_plane_url = standins.base();
      config.identity_url = standins.base();
      return config;
    };
    auth::RefreshServices refresh;
    refresh.store = session_store;
    refresh.reader = std::make_shared<auth::BudgetedSessionReader>(session_store, auth::detached_thread_runner());
    refresh.http = d.http;
    d.refresh_session_now = refresh_even_if_not_due(refresh);
    // The timeout is ignored: the answer is immediate and is either the gate keys or nothing,
    // depending on keys_installed.
    d.wait_for_node_keys = [this](std::chrono::milliseconds) {
      return keys_installed ? std::optional(gate_keys) : std::nullopt;
    };
    // The keystore report is a constant that always gives the failed state.
    d.keystore_status_json = [] { return Result<std::string>(R"({"state":"failed"})"); };
    // Nothing is persisted and the call never fails; each call appends the keys so a test can
    // count and inspect them.
    d.persist_node_keys_checked = [this](NodeKeys keys) -> Status {
      saved_keys.push_back(std::move(keys));
      return {};
    };
    // The host facts are fixed except for whether the model runtime counts as installed, which the
    // caller passes in.
    d.probe_host = [](bool runtime) {
      HostFacts facts;
      facts.capacity.os = "windows";
      facts.profile = {"windows", 8, 32, {{"RTX 4070", 12}}, std::nullopt};
      facts.assessment.profile = facts.profile;
      facts.assessment.served_models = {"llama3.2"};
      facts.assessment.ollama_installed = runtime;
      return facts;
    };
    d.is_model_runtime_installed = [] { return false; };
    // Settings go to the real store folder inside the temporary home, which settings_file and
    // stored_settings read back.
    d.persist_settings = [this](const AppSettings& s) { return tavrin::persist_settings(stores, s); };
    d.set_os_autostart = [this](bool on) -> Status {
      autostart_calls.push_back(on);
      return {};
    };
    d.model_server_url = "http://127.0.0.1:11500";
    // This ignores the model server URL above and always reports no local models.
    d.list_local_models = [](const std::string&) { return std::vector<std::string>{}; };
    d.start_agent = [this](AgentStartRequest r) { return agents.start(std::move(r)); };
    d.node_name = [] { return std::string("test-host"); };
    d.choose_agent_host = [](const std::string&) { return std::string("10.0.0.5"); };
    // The user's home is the machine's folder, so the older choice file can be put where the flow looks for it.
    d.home_dir = [dir = home.path()] { return std::optional<std::filesystem::path>(dir); };
    // 0 is the default here; port_held_test replaces it with 9100.
    d.agent_port = 0;
  }

  // The recorded agent is stopped; one that a flow left unrecorded would go on serving until the process ends.
  ~Machine() { dormiq::stop_agent(slots->agent, *state); }
  // Copying is deleted because deps callbacks capture this; with copy deleted and a destructor
  // declared, no implicit move is generated either.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Stores a session made of fixed values around the given access token; a failed save is reported
  // as a non-fatal test failure, and the test carries on.
  void sign_in(const std::string& access_token) { EXPECT_TRUE(session_store->save({"u1", "o1", access_token, "r0"})); }

  // The write's result is discarded, so a failed write only shows up later when the flow does not
  // find the file.
  void write_choice_file(const std::string& text) const {
    (void)home.write("Library/Application Support/Tavrin/settings.json", text);
  }

  // Gives empty text when the store file has never been written, so a test can check that nothing
  // was persisted without the read throwing.
  std::string settings_file() const {
    const auto path = home / std::string(kSettingsStoreName);
    return std::filesystem::exists(path) ? read_text(path) : std::string();
  }
  // Parsing empty text or a file without a settings member throws, which fails the calling test.
  nlohmann::json stored_settings() const { return nlohmann::json::parse(settings_file()).at("settings"); }

  NetworkStandins standins;
  AgentRecorder agents;
  TempDir home;
  // This member is initialised from home, which is declared above it, so the folder exists before
  // the store is built.
  StoreFolder stores{home.path()};
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  // Session data lives in the fake credential store, and the home folder serves as the store's
  // directory.
  std::shared_ptr<const auth::SessionStore> session_store =
      std::make_shared<const auth::SessionStore>(credentials, [dir = home.path()] { return dir; });
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
  NodeKeys gate_keys;
  // A test sets this to false to make wait_for_node_keys find no keys.
  bool keys_installed = true;
  std::vector<NodeKeys> saved_keys;
  std::vector<bool> autostart_calls;
  std::shared_ptr<NetworkDeps> deps = std::make_shared<NetworkDeps>();
};

}  // namespace tavrin::testing
