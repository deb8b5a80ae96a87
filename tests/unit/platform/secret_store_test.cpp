// The credential store against the Secret Service of the test command's D-Bus session (gnome-keyring).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/credential_store.h"
#include "support/run_command.h"

namespace tavrin::platform {
namespace {

using ::testing::StartsWith;
using tavrin::testing::run_command;

TEST(CredentialPasswordLimit, CountsUtf16Bytes) {
  const std::string e_acute = "\xC3\xA9";            // one UTF-16 unit in two UTF-8 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";      // two UTF-16 units in four UTF-8 bytes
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

}  // namespace
}  // namespace tavrin::platform
