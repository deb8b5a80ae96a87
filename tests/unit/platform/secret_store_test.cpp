// The credential store against the Secret Service of the test command's D-Bus session (gnome-keyring).
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/credential_store.h"
#include "support/private_bus.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::platform {
namespace {

using tavrin::testing::run_command;
using ::testing::StartsWith;

TEST(CredentialPasswordLimit, CountsUtf16Bytes) {
  const std::string e_acute = "\xC3\xA9";        // one UTF-16 unit in two UTF-8 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units in four UTF-8 bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    const char* name;
    std::string password;
    std::optional<std::string> error;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"1280 ASCII", std::string(1280, 'a'), std::nullopt},
      {"1281 ASCII", std::string(1281, 'a'), too_long},
      {"1280 two-byte letters", repeat(e_acute, 1280), std::nullopt},
      {"640 surrogate pairs", repeat(emoji, 640), std::nullopt},
      {"640 surrogate pairs and one letter", repeat(emoji, 640) + "a", too_long},
      {"not UTF-8", "\xFF", "Attribute password is invalid: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_password(c.password);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, *c.error);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // A service name of this test and process, so no test sees another's entries.
  const std::string service_ = "com.pellisk.tavrin.test." +
                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
                               std::to_string(::getpid());
  const std::string account_ = "rirave-session";
  std::shared_ptr<CredentialStore> store_ = system_credential_store();

  void TearDown() override {
    run_command("secret-tool clear service '" + service_ + "' account '" + account_ + "' 2>/dev/null");
  }

  static int run_status(const std::string& command) {
    int status = -1;
    run_command(command + " 2>/dev/null", &status);
    return status;
  }

  // Stores through secret-tool, under this test's two attributes and any more given as "name value".
  bool store_by_tool(const std::string& password, const std::string& more_attributes) {
    return run_status("printf '%s' '" + password + "' | secret-tool store --label=tool service '" + service_ +
                      "' account '" + account_ + "' " + more_attributes) == 0;
  }

  std::string secret_tool_lookup() {
    return run_command("secret-tool lookup service '" + service_ + "' account '" + account_ + "' 2>/dev/null");
  }
};

TEST_F(SecretStoreTest, SetGetReplaceDelete) {
  const std::string password = R"({"user_id":"u","org_id":"o","access_token":"a\"b","refresh_token":"é😀"})";
  ASSERT_TRUE(store_->set_password(service_, account_, password).has_value());
  EXPECT_EQ(store_->get_password(service_, account_), password);
  // Another program reads the same entry by the two attributes.
  EXPECT_EQ(secret_tool_lookup(), password);

  ASSERT_TRUE(store_->set_password(service_, account_, "second").has_value());
  EXPECT_EQ(store_->get_password(service_, account_), "second");

  EXPECT_TRUE(store_->delete_password(service_, account_).has_value());
  EXPECT_EQ(store_->get_password(service_, account_), std::unexpected(no_entry()));
  EXPECT_EQ(store_->delete_password(service_, account_), std::unexpected(no_entry()));
  EXPECT_EQ(secret_tool_lookup(), "");
}

TEST_F(SecretStoreTest, NothingStoredIsNoEntry) {
  auto got = store_->get_password(service_, account_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(got.error().text, "No matching entry found in secure storage");
}

TEST_F(SecretStoreTest, PasswordsWithNulBytesKeepTheirLength) {
  const std::string password("a\0b", 3);
  ASSERT_TRUE(store_->set_password(service_, account_, password).has_value());
  EXPECT_EQ(store_->get_password(service_, account_), password);
}

TEST_F(SecretStoreTest, OverLongPasswordIsRefusedAndNothingStored) {
  ASSERT_TRUE(store_->set_password(service_, account_, "old").has_value());
  auto refused = store_->set_password(service_, account_, std::string(1281, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(store_->get_password(service_, account_), "old");
}

TEST_F(SecretStoreTest, EntriesWrittenByOtherProgramsAreRead) {
  ASSERT_TRUE(store_by_tool("from-tool", ""));
  EXPECT_EQ(store_->get_password(service_, account_), "from-tool");
}

TEST_F(SecretStoreTest, StoredBytesThatAreNotUtf8) {
  int status = 0;
  run_command("printf '\\377\\376' | secret-tool store --label=binary service '" + service_ + "' account '" + account_ + "'",
      &status);
  ASSERT_EQ(status, 0);
  auto got = store_->get_password(service_, account_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), bad_encoding());
}

TEST_F(SecretStoreTest, TwoMatchingEntriesAreAmbiguousAndBothDeleted) {
  // Whether or not this store has read the entry before the second one appears.
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read before" : "not read before");
    ASSERT_TRUE(store_->set_password(service_, account_, "ours").has_value());
    if (read_first) {
      ASSERT_EQ(store_->get_password(service_, account_), "ours");
    }
    // An item with one more attribute matches the same search without replacing ours.
    ASSERT_TRUE(store_by_tool("theirs", "origin other"));
    auto got = store_->get_password(service_, account_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CredentialErrorKind::Ambiguous);
    EXPECT_THAT(got.error().text, StartsWith("Entry is matched by 2 credentials: "));
    EXPECT_THAT(got.error().text, ::testing::HasSubstr("/org/freedesktop/secrets/collection/"));
    // A write cannot tell which of the two it would replace.
    auto written = store_->set_password(service_, account_, "newer");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, CredentialErrorKind::Ambiguous);
    EXPECT_TRUE(store_->delete_password(service_, account_).has_value());
    EXPECT_EQ(store_->get_password(service_, account_), std::unexpected(no_entry()));
  }
}

// A store that has read an entry once must still see every later change made by other programs.
TEST_F(SecretStoreTest, ChangesByOtherProgramsAreSeenByTheNextRead) {
  ASSERT_TRUE(store_->set_password(service_, account_, "first").has_value());
  ASSERT_EQ(store_->get_password(service_, account_), "first");
  const std::string clear = "secret-tool clear service '" + service_ + "' account '" + account_ + "'";
  struct Step {
    const char* change;
    std::function<bool()> make;
    CredentialResult<std::string> expected;
  } steps[] = {
      {"replaced in place", [&] { return store_by_tool("second", ""); }, "second"},
      {"deleted", [&] { return run_status(clear) == 0; }, std::unexpected(no_entry())},
      {"stored anew", [&] { return store_by_tool("third", ""); }, "third"},
      {"deleted and stored anew between two reads",
       [&] { return run_status(clear) == 0 && store_by_tool("fourth", ""); }, "fourth"},
      // Stored by the other program without this store's schema name, and still the one entry after the write.
      {"written by this store over theirs",
       [&] { return store_->set_password(service_, account_, "fifth").has_value() && secret_tool_lookup() == "fifth"; },
       "fifth"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(step.make());
    EXPECT_EQ(store_->get_password(service_, account_), step.expected);
    EXPECT_EQ(store_->get_password(service_, account_), step.expected);  // and once it is known again
  }
}

// Without a reachable Secret Service every call says so. Libsecret keeps its bus connection for the life of the
// process, so the check runs in a fresh copy of this test program whose session bus address leads nowhere.
TEST(SecretStoreUnreachable, EveryCallIsNoStorageAccess) {
  if (std::getenv("TAVRIN_SECRET_STORE_NO_BUS")) {
    auto store = system_credential_store();
    auto expect_no_access = [](const auto& result) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, CredentialErrorKind::NoStorageAccess);
      EXPECT_THAT(result.error().text, StartsWith("Couldn't access platform secure storage: "));
    };
    expect_no_access(store->get_password("com.pellisk.tavrin.test", "a"));
    expect_no_access(store->set_password("com.pellisk.tavrin.test", "a", "p"));
    expect_no_access(store->delete_password("com.pellisk.tavrin.test", "a"));
    return;
  }
  int status = -1;
  const std::string self = run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  const std::string output = run_command("env -u DISPLAY TAVRIN_SECRET_STORE_NO_BUS=1 "
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrin-bus '" +
                                     self.substr(0, self.find('\n')) +
                                     "' --gtest_filter=SecretStoreUnreachable.EveryCallIsNoStorageAccess 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

// A Secret Service of the test's own. Libsecret keeps its connection for the life of a process, and these tests
// stop, replace and double the keyring daemon, which the session's other keyring users must never meet: the test
// runs again in a fresh copy of this program, inside a D-Bus session of its own with its own keyring folder. That
// bus starts nothing on demand, so a daemon that is stopped stays stopped.
class PrivateKeyringTest : public ::testing::Test {
 protected:
  static constexpr const char* kScratch = "TAVRIN_PRIVATE_KEYRING";

  const std::string service_ = "com.pellisk.tavrin.test.private";
  const std::string account_ = "rirave-session";
  std::shared_ptr<CredentialStore> store_ = system_credential_store();

  // In the test's first run: runs it in the copy, checks that it passed there, and answers true. In the copy: false.
  static bool ran_in_copy() {
    if (std::getenv(kScratch)) return false;
    tavrin::testing::TempDir scratch;
    const auto dir = [&](const char* leaf) {
      std::filesystem::create_directories(scratch / leaf);
      ::chmod((scratch / leaf).c_str(), 0700);
      return (scratch / leaf).string();
    };
    scratch.write("bus.conf", tavrin::testing::private_bus_config("/tmp"));
    // Waits until a daemon started by the line before owns the Secret Service's name on this shell's bus.
    scratch.write("await-daemon.sh",
                  "for i in $(seq 200); do\n"
                  "  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\\n"
                  "    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |\n"
                  "    grep -q true && exit 0\n"
                  "  sleep 0.05\n"
                  "done\n"
                  "exit 1\n");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = -1;
    const std::string output = run_command(
        "cd '" + scratch.path().string() + "' && env HOME='" + dir("home") + "' XDG_DATA_HOME='" + dir("data") +
            "' XDG_CONFIG_HOME='" + dir("config") + "' XDG_RUNTIME_DIR='" + dir("run") + "' " + kScratch + "='" +
            scratch.path().string() + "' dbus-run-session --config-file='" + (scratch / "bus.conf").string() +
            "' -- '" + self + "' --gtest_filter=" + info->test_suite_name() + "." + info->name() + " 2>&1",
        &status);
    EXPECT_TRUE(status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos) << output;
    return true;
  }

  static std::filesystem::path scratch() { return std::getenv(kScratch); }

  static std::string bus_call(const std::string& method, const std::string& argument) {
    return run_command(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus." +
        method + " " + argument + " 2>/dev/null");
  }
  static std::string secrets_owner() { return bus_call("GetNameOwner", "org.freedesktop.secrets"); }
  static bool secrets_owned() {
    return bus_call("NameHasOwner", "org.freedesktop.secrets").find("true") != std::string::npos;
  }

  // A gnome-keyring-daemon on the copy's bus and keyring folder, unlocked, once it owns the service's name.
  static bool start_daemon(const std::string& flags = "") {
    return run_status("printf tavrin-test | gnome-keyring-daemon " + flags +
                      " --unlock --components=secrets >/dev/null 2>&1; sh '" +
                      (scratch() / "await-daemon.sh").string() + "'") == 0;
  }

  // A new daemon takes the name over and the old one leaves.
  static bool replace_daemon() {
    const std::string before = secrets_owner();
    return start_daemon("--replace") &&
           tavrin::testing::wait_until([&] { return secrets_owned() && secrets_owner() != before; });
  }

  // Ends the daemon that owns the name: the one this test started last, on this test's own bus.
  static bool stop_daemon() {
    const std::string reply = bus_call("GetConnectionUnixProcessID", "org.freedesktop.secrets");  // "(uint32 N,)"
    const std::string prefix = "(uint32 ";
    if (!reply.starts_with(prefix)) return false;
    const pid_t pid = static_cast<pid_t>(std::atol(reply.c_str() + prefix.size()));
    if (pid <= 1 || tavrin::testing::read_text("/proc/" + std::to_string(pid) + "/comm") != "gnome-keyring-d\n")
      return false;
    return ::kill(pid, SIGTERM) == 0 && tavrin::testing::wait_until([] { return !secrets_owned(); });
  }

  // Commands run against a second daemon on its own bus and its own runtime folder, on the same keyring folder.
  static bool on_other_daemon(const std::string& commands) {
    const auto runtime = scratch() / "run-other";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    return run_status("XDG_RUNTIME_DIR='" + runtime.string() + "' dbus-run-session --config-file='" +
                      (scratch() / "bus.conf").string() +
                      "' -- sh -c 'printf tavrin-test | gnome-keyring-daemon --unlock --components=secrets "
                      ">/dev/null 2>&1; sh " +
                      (scratch() / "await-daemon.sh").string() + " && " + commands + "'") == 0;
  }

  // What our daemon answers a fresh client that searches for the entry: the matching items' paths.
  std::string search_by_other_client(const std::string& service) const {
    return run_command(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.SearchItems \"{'service': '" +
        service + "', 'account': '" + account_ + "'}\" 2>&1");
  }

  static int run_status(const std::string& command) {
    int status = -1;
    run_command(command, &status);
    return status;
  }

  // A read's answer as text, so a failure shows what came instead.
  std::string read(const std::string& service) const {
    auto got = store_->get_password(service, account_);
    return got ? *got : "error: " + got.error().text;
  }
  static std::string outcome(const CredentialResult<void>& result) {
    return result ? "ok" : "error: " + result.error().text;
  }
};

// Another daemon on the same keyring folder (a second login of the same user, a keyring file restored from a
// copy) changes the file; ours reloads it without a word on the bus. The next read answers what is there now.
TEST_F(PrivateKeyringTest, ReadsAnswerWhatTheDaemonReloadedFromItsFolder) {
  if (ran_in_copy()) return;
  ASSERT_TRUE(start_daemon());
  struct Case {
    const char* change;
    const char* commands;              // on the other daemon, with $E standing for the entry's two attributes
    std::optional<std::string> value;  // else the read is ambiguous
  } cases[] = {
      {"a second matching item stored there", "printf v2 | secret-tool store --label=other $E origin other",
       std::nullopt},
      {"ours removed there and a new one stored",
       "secret-tool clear $E && printf v2 | secret-tool store --label=other $E", "v2"},
  };
  // Gnome-keyring cannot delete or rewrite an item it took from a reloaded file (it does not publish it as an
  // object), so each case keeps to an entry of its own.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string service = service_ + "." + std::to_string(++index);
    ASSERT_EQ(outcome(store_->set_password(service, account_, "v1")), "ok");
    ASSERT_EQ(read(service), "v1");
    ASSERT_EQ(read(service), "v1");
    const std::string before = search_by_other_client(service);
    // The daemon tells a changed keyring file by its modification time in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(on_other_daemon("E=\"service " + service + " account " + account_ + "\"; " + c.commands));
    ASSERT_TRUE(tavrin::testing::wait_until([&] { return search_by_other_client(service) != before; })) << before;

    for (int again = 0; again < 2; ++again) {
      if (c.value) {
        EXPECT_EQ(read(service), *c.value);
      } else {
        EXPECT_THAT(read(service), StartsWith("error: Entry is matched by 2 credentials: "));
      }
    }
  }
}

// The keyring daemon restarts under a running store: the first read, write or delete after it and every call after
// that work, whether or not a main loop has handled the bus's news of the new owner in between (the window's loop
// does; a loop-less program does not).
TEST_F(PrivateKeyringTest, StoreSurvivesADaemonRestart) {
  if (ran_in_copy()) return;
  ASSERT_TRUE(start_daemon());

  // Replaces the daemon, then runs the default main context until the new owner's signal has been handled there.
  auto replace_with_main_loop = [] {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!bus) {
      g_clear_error(&raw);
      return false;
    }
    bool owned_anew = false;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          const gchar* owner = nullptr;
          g_variant_get_child(args, 2, "&s", &owner);
          if (owner && *owner) *static_cast<bool*>(data) = true;
        },
        &owned_anew, nullptr);
    const bool replaced = replace_daemon();
    const bool handled = tavrin::testing::wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return owned_anew;
    });
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
    return replaced && handled;
  };
  struct Restart {
    const char* name;
    std::function<bool()> run;
  } restarts[] = {
      {"replaced", [] { return replace_daemon(); }},
      {"replaced, its news handled by a main loop", replace_with_main_loop},
      {"stopped, then started anew", [] { return stop_daemon() && start_daemon(); }},
  };
  enum class First { Read, Write, Delete };
  for (const auto& restart : restarts) {
    for (const First first : {First::Read, First::Write, First::Delete}) {
      SCOPED_TRACE(std::string(restart.name) + ", then a " +
                   (first == First::Read    ? "read"
                    : first == First::Write ? "write"
                                            : "delete"));
      ASSERT_EQ(outcome(store_->set_password(service_, account_, "before")), "ok");
      ASSERT_EQ(read(service_), "before");
      ASSERT_TRUE(restart.run());
      switch (first) {
        case First::Read:
          EXPECT_EQ(read(service_), "before");
          break;
        case First::Write:
          EXPECT_EQ(outcome(store_->set_password(service_, account_, "written")), "ok");
          EXPECT_EQ(read(service_), "written");
          break;
        case First::Delete:
          EXPECT_EQ(outcome(store_->delete_password(service_, account_)), "ok");
          EXPECT_EQ(read(service_), "error: No matching entry found in secure storage");
          break;
      }
      EXPECT_EQ(outcome(store_->set_password(service_, account_, "after")), "ok");
      EXPECT_EQ(read(service_), "after");
      EXPECT_EQ(run_command("secret-tool lookup service " + service_ + " account " + account_), "after");
    }
  }

  // A daemon that is gone for good: every call says the store is out of reach, as before.
  ASSERT_TRUE(stop_daemon());
  auto expect_no_access = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CredentialErrorKind::NoStorageAccess);
    EXPECT_THAT(result.error().text, StartsWith("Couldn't access platform secure storage: "));
  };
  expect_no_access(store_->get_password(service_, account_));
  expect_no_access(store_->set_password(service_, account_, "p"));
  expect_no_access(store_->delete_password(service_, account_));
}

}  // namespace
}  // namespace tavrin::platform
