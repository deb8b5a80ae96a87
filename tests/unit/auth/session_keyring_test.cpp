// The session commands as the shell assembles them: the real Secret Service of the test session (gnome-keyring)
// under the session's own entry, the mirror in ZELT_HOME. One test of this kind runs at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <sodium.h>

#include "auth/session_commands.h"
#include "support/run_command.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty context handed to each command call; none of the session commands read anything from it.
struct NoContext {};

// Reads the entry stored under the same service and account names the store uses, as any other
// program in the session would see it; stderr is dropped, so a missing entry reads back as the
// empty string.
std::string secret_tool_lookup() {
  return tavrin::testing::run_command(
      "secret-tool lookup service com.pellisk.tavrin account rirave-session 2>/dev/null");
}

class SessionKeyringTest : public ::testing::Test {
 protected:
  // Builds the command table over the session's real services, with an executor that runs each
  // task inline on the calling thread. It then clears the store so an entry left by an earlier run
  // cannot leak into this test. The `.value()` call throws if the table cannot be created.
  SessionKeyringTest() {
    services_ = system_session_services();
    table_.emplace(CommandTable<NoContext>::create(session_commands<NoContext>(services_),
                                                   [](std::function<void()> task) { task(); })
                       .value());
    (void)services_->refresh.store->clear();
  }
  // Clears again so the real keyring is left without this test's entry.
  ~SessionKeyringTest() override { (void)services_->refresh.store->clear(); }

  // Invokes the named command with an empty JSON object as its arguments and waits at most ten
  // seconds. The promise is held by a shared_ptr that the callback captures, so the callback owns
  // it however long it is kept. A reply that never comes becomes the error "no reply" instead of a
  // hung test.
  Reply call(const std::string& name) {
    auto replied = std::make_shared<std::promise<Reply>>();
    auto answer = replied->get_future();
    EXPECT_TRUE(table_->invoke(name, nlohmann::json::object(), NoContext{}, [replied](Reply r) { replied->set_value(r); }));
    if (answer.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("no reply"));
    return answer.get();
  }

  // The mirror lives directly in the folder that ZELT_HOME names below.
  fs::path mirror() const { return home_ / "data-home" / "rirave_session.json"; }

  // Members are built in declaration order before the constructor body runs. So the temporary
  // folder exists before its path is put into ZELT_HOME, and both happen before
  // `system_session_services()` is called.
  testing::TempDir home_;
  testing::ScopedEnv zelt_home_{"ZELT_HOME", (home_ / "data-home").string()};
  std::shared_ptr<SessionServices> services_;
  std::optional<CommandTable<NoContext>> table_;
};

TEST_F(SessionKeyringTest, SaveLoadAndWhatOtherProgramsSee) {
  // Values with a dot, a quote and a two-byte UTF-8 character, so escaping and encoding show in
  // both the keyring entry and the mirror.
  const RiraveSession session{"user-1", "org-1", "a.b\"c", "refresh-\xC3\xA9"};
  ASSERT_THAT(services_->refresh.store->save(session), IsOk());
  EXPECT_EQ(services_->refresh.store->load(), session);

  std::string compact;
  write_session_json(session, compact);
  // The keyring holds the compact JSON form.
  EXPECT_EQ(secret_tool_lookup(), compact);

  std::string pretty;
  write_session_json_pretty(session, pretty);
  // The mirror holds the pretty form, readable and writable by the owner only.
  EXPECT_EQ(testing::read_text(mirror()), pretty);
  struct stat st {};
  ASSERT_EQ(::stat(mirror().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The command's reply is the same compact text the keyring holds.
  EXPECT_THAT(call("get_login_state"), IsOkAndHolds(compact));
}

TEST_F(SessionKeyringTest, LogoutRemovesBothCopies) {
  ASSERT_THAT(services_->refresh.store->save({"u", "o", "a", "r"}), IsOk());
  ASSERT_TRUE(fs::exists(mirror()));
  // Logout replies with JSON null.
  EXPECT_THAT(call("logout"), IsOkAndHolds(std::string("null")));
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_EQ(secret_tool_lookup(), "");
  EXPECT_THAT(call("get_login_state"), IsOkAndHolds(std::string("null")));
  // Nothing left to remove is no failure.
  EXPECT_THAT(call("logout"), IsOkAndHolds(std::string("null")));
}

TEST_F(SessionKeyringTest, OverLongSessionIsRefusedWithTheStoreText) {
  // An access token of 1300 characters is refused with the store's own error text.
  const RiraveSession huge{"u", "o", std::string(1300, 'a'), "r"};
  EXPECT_THAT(services_->refresh.store->save(huge),
              ErrorIs("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
  // A refused save leaves neither the keyring entry nor the mirror behind.
  EXPECT_EQ(secret_tool_lookup(), "");
  EXPECT_FALSE(fs::exists(mirror()));
}

TEST_F(SessionKeyringTest, RefreshCommandWithoutAndWithASession) {
  // With the store empty, the command fails instead of replying null.
  EXPECT_THAT(call("refresh_session"), ErrorIs("no stored session to refresh"));
  // A token good for a day needs no request, so no identity service is involved.
  const std::string payload = R"({"exp":)" + std::to_string(unix_now_seconds() + 86400) + "}";
  std::string encoded(sodium_base64_encoded_len(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                    payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // `sodium_base64_encoded_len` counts the terminating NUL, so the string is cut at the first NUL.
  encoded.resize(encoded.find('\0'));
  const RiraveSession session{"u", "o", "h." + encoded + ".s", "r"};
  ASSERT_THAT(services_->refresh.store->save(session), IsOk());
  std::string compact;
  write_session_json(session, compact);
  // The identity URL points at port 1, where any request would fail. A reply equal to the stored
  // session therefore shows that no request was made.
  testing::ScopedEnv identity("QZ_IDENTITY_URL", "http://127.0.0.1:1");
  EXPECT_THAT(call("refresh_session"), IsOkAndHolds(compact));
}

}  // namespace
}  // namespace tavrin::auth
