// The node keys on this machine's real places: the adapter over the credential store, the Secret Service of the
// test command's D-Bus session, and a loader process on a session without one.
#include "dormiq-core/keys/system_key_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "dormiq-core/keys/stored_keys.h"
#include "keystore_gate/gate_sources.h"
#include "keystore_gate/system_read.h"
#include "platform/secret_service.h"
#include "state/app_status.h"
#include "support/private_bus.h"
#include "support/run_command.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace dormiq {
namespace {

namespace fs = std::filesystem;
namespace platform = tavrin::platform;
using tavrin::testing::FakeCredentialStore;
using tavrin::testing::run_command;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// Whether a failed read becomes NoStore depends on the presence callback. no_storage_access with
// no store present is NoStore, the same failure with a store present is Refused, and
// platform_failure is Refused even with no store present. The store's error text is passed through
// unchanged.
TEST(CredentialKeyEntry, TellsAMissingStoreFromARefusal) {
  struct Case {
    const char* name;
    std::optional<platform::CredentialError> failure;
    bool store_present;
    EntryReadError::Kind kind;
  };
  const Case cases[] = {
      {"no entry", {}, true, EntryReadError::Kind::NoEntry},
      {"no Secret Service", platform::no_storage_access("not activatable"), false, EntryReadError::Kind::NoStore},
      {"locked collection", platform::no_storage_access("Cannot unlock"), true, EntryReadError::Kind::Refused},
      {"store failure", platform::platform_failure("broken"), false, EntryReadError::Kind::Refused},
      {"not UTF-8", platform::bad_encoding(), true, EntryReadError::Kind::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeCredentialStore>();
    if (c.failure) store->fail_always(FakeCredentialStore::Op::Get, *c.failure);
    auto entry = credential_key_entry(store, [&] { return c.store_present; });
    auto read = entry->read_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().text, c.failure ? c.failure->text : platform::no_entry().text);
  }

  // Writes land under service "dormiq", account "node-keys-v1", and read back as written. A
  // refused set becomes a Status carrying the "Couldn't access platform secure storage: " prefix.
  auto store = std::make_shared<FakeCredentialStore>();
  auto entry = credential_key_entry(store, [] { return true; });
  ASSERT_TRUE(entry->write_password("[[1],[2],[3],[4]]"));
  EXPECT_EQ(store->peek("dormiq", "node-keys-v1"), "[[1],[2],[3],[4]]");
  EXPECT_EQ(entry->read_password(), "[[1],[2],[3],[4]]");
  store->fail_always(FakeCredentialStore::Op::Set, platform::no_storage_access("locked"));
  EXPECT_EQ(entry->write_password("x"), tavrin::error("Couldn't access platform secure storage: locked"));
}

TEST(SecretServicePresence, FollowsTheSessionBus) {
  EXPECT_EQ(platform::probe_secret_service(), platform::SecretService::Present)
      << "run inside the test command's D-Bus session";
  // Pointing the session bus address at a socket that does not exist must be reported as
  // BusUnreachable, not as a missing service.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(platform::probe_secret_service(), platform::SecretService::BusUnreachable);
}

// A session bus of its own that answers but offers no service at all, so nobody owns or can start
// org.freedesktop.secrets there.
class BareBus {
 public:
  BareBus() {
    // The config file is written into the object's own temp dir. dir_ is declared before config_,
    // so the directory exists for as long as the config path is used.
    config_ = dir_.write("bus.conf", tavrin::testing::private_bus_config(dir_.path().string()));
  }
  // `command` run on that bus.
  std::string wrap(const std::string& command) const {
    // dbus-run-session starts a bus from that config, runs the command on it and shuts the bus
    // down when the command exits.
    return "dbus-run-session --config-file=" + config_.string() + " -- " + command;
  }

 private:
  TempDir dir_;
  fs::path config_;
};

// Compact {"box_private":[..],...} with four arrays of 32 byte values.
const std::regex kCompactKeys(
    R"(\{"box_private":\[(\d{1,3},){31}\d{1,3}\],"box_public":\[(\d{1,3},){31}\d{1,3}\],)"
    R"("sign_private":\[(\d{1,3},){31}\d{1,3}\],"sign_public":\[(\d{1,3},){31}\d{1,3}\]\})");

TEST(SystemKeyPlaces, FirstReadCreatesTheKeyringEntryAndTheStatusSaysReady) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  (void)run_command("secret-tool clear service dormiq account node-keys-v1");

  auto gate = tavrin::KeystoreGate::create();
  auto state = tavrin::new_app_state();
  // The hooks are given an executor that runs each job at once on the calling thread.
  gate->start(state, tavrin::system_keystore_hooks(state, [&](std::function<void()> work) { work(); }));
  ASSERT_TRUE(tavrin::testing::wait_until(
      [&] { return std::holds_alternative<tavrin::KeystoreStatus::Ready>(gate->status_snapshot().kind); },
      std::chrono::seconds(30)))
      << gate->explain_text();

  int status = 0;
  const std::string entry = run_command("secret-tool lookup service dormiq account node-keys-v1", &status);
  ASSERT_EQ(status, 0);
  // kCompactKeys accepts only the compact form with four arrays of exactly 32 numbers of one to
  // three digits, in fixed field order.
  EXPECT_TRUE(std::regex_match(entry, kCompactKeys)) << entry;
  const auto keys = gate->node_keys_snapshot();
  ASSERT_TRUE(keys);
  EXPECT_EQ(entry, write_stored_keys(*keys));
  // The store accepted the keys, so no key-file folder may be created.
  EXPECT_FALSE(fs::exists(home.path() / ".dormiq"));

  tavrin::GateSources sources(gate);
  const std::string reply = tavrin::reply_app_status(tavrin::build_app_status(*state, sources));
  // The ready status must report elapsed milliseconds and an empty explanation.
  EXPECT_TRUE(std::regex_search(reply, std::regex(R"("keystore":\{"state":"ready","elapsed_ms":\d+\},"keystore_explain":"")")))
      << reply;

  // A later start finds the same keys and writes nothing.
  EXPECT_EQ(load_or_create_node_keys(system_key_places()), *keys);
  EXPECT_EQ(run_command("secret-tool lookup service dormiq account node-keys-v1"), entry);
  (void)run_command("secret-tool clear service dormiq account node-keys-v1");
}

TEST(SystemKeyPlaces, WithoutASecretServiceTheKeyFileKeepsTheKeys) {
  TempDir home;
  BareBus bus;
  // HOME goes through env inside the wrapped command, so the loader runs on the bare bus with the
  // temp home. The loader command is joined to the string literal at compile time.
  const std::string command = bus.wrap("env HOME=" + home.path().string() + " " NODE_KEYS_LOADER);
  int status = -1;
  const std::string first = run_command(command, &status);
  ASSERT_EQ(status, 0) << first;
  const fs::path file = home.path() / ".dormiq" / "node-keys.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // With no Secret Service, the keys go to the key file, readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = tavrin::testing::read_text(file);
  EXPECT_TRUE(std::regex_match(stored, kCompactKeys)) << stored;

  const std::string second = run_command(command, &status);
  ASSERT_EQ(status, 0) << second;
  // A second run prints the same output and leaves the file byte for byte unchanged, so it loaded
  // the keys instead of making new ones.
  EXPECT_EQ(second, first);
  EXPECT_EQ(tavrin::testing::read_text(file), stored);
}

// A bus that does not answer may be hiding the keyring that holds this machine's identity: no keys are made, and
// a key file written by an earlier start still loads.
TEST(SystemKeyPlaces, AnUnreachableBusIsAFailingStoreNotAMissingOne) {
  TempDir home;
  const std::string command = "env HOME=" + home.path().string() +
                              " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus " NODE_KEYS_LOADER " 2>&1";
  int status = -1;
  const std::string refused = run_command(command, &status);
  EXPECT_NE(status, 0) << refused;
  EXPECT_TRUE(refused.starts_with("keystore unavailable: ")) << refused;
  // The failing run must not create the key folder.
  EXPECT_FALSE(fs::exists(home.path() / ".dormiq"));

  BareBus bus;
  const std::string made = run_command(bus.wrap("env HOME=" + home.path().string() + " " NODE_KEYS_LOADER), &status);
  ASSERT_EQ(status, 0) << made;
  // Once a bare-bus run has written the key file, the unreachable-bus run loads it and prints the
  // same output with exit status 0.
  EXPECT_EQ(run_command(command, &status), made);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dormiq
