#include "auth/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/fake_credential_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using Op = testing::FakeCredentialStore::Op;
using ::testing::HasSubstr;
using ::testing::Optional;

RiraveSession session(std::string user, std::string org, std::string access, std::string refresh) {
  return {std::move(user), std::move(org), std::move(access), std::move(refresh)};
}

std::string compact(const RiraveSession& s) {
  std::string out;
  write_session_json(s, out);
  return out;
}

std::string pretty(const RiraveSession& s) {
  std::string out;
  write_session_json_pretty(s, out);
  return out;
}

TEST(SessionJson, WritersEscapeEveryClassAndKeepFieldOrder) {
  struct Case {
    const char* name;
    RiraveSession session;
    std::string compact;
    std::string pretty;
  } cases[] = {
      {"one-letter values", session("u", "o", "a", "r"),
       R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})",
       "{\n  \"user_id\": \"u\",\n  \"org_id\": \"o\",\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\"\n}"},
      {"quote and backslash", session("a\"b", "c\\d", "", "/"),
       R"({"user_id":"a\"b","org_id":"c\\d","access_token":"","refresh_token":"/"})",
       "{\n  \"user_id\": \"a\\\"b\",\n  \"org_id\": \"c\\\\d\",\n  \"access_token\": \"\",\n  \"refresh_token\": \"/\"\n}"},
      {"short escapes", session("\b\t\n", "\f\r", "x", "y"),
       R"({"user_id":"\b\t\n","org_id":"\f\r","access_token":"x","refresh_token":"y"})",
       "{\n  \"user_id\": \"\\b\\t\\n\",\n  \"org_id\": \"\\f\\r\",\n  \"access_token\": \"x\",\n  \"refresh_token\": \"y\"\n}"},
      {"other controls in lower-case hex", session(std::string("\0\x01\x1f", 3), "\x0b", "\x7f", "x"),
       "{\"user_id\":\"\\u0000\\u0001\\u001f\",\"org_id\":\"\\u000b\",\"access_token\":\"\x7f\",\"refresh_token\":\"x\"}",
       "{\n  \"user_id\": \"\\u0000\\u0001\\u001f\",\n  \"org_id\": \"\\u000b\",\n  \"access_token\": \"\x7f\",\n  "
       "\"refresh_token\": \"x\"\n}"},
      {"non-ASCII as UTF-8", session("\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xE2\x80\xA8"),
       "{\"user_id\":\"\xC3\xA9\",\"org_id\":\"\xE2\x80\x94\",\"access_token\":\"\xF0\x9F\x98\x80\",\"refresh_token\":"
       "\"\xE2\x80\xA8\"}",
       "{\n  \"user_id\": \"\xC3\xA9\",\n  \"org_id\": \"\xE2\x80\x94\",\n  \"access_token\": \"\xF0\x9F\x98\x80\",\n  "
       "\"refresh_token\": \"\xE2\x80\xA8\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.session), c.compact);
    EXPECT_EQ(pretty(c.session), c.pretty);
    // Both forms read back to the same record.
    EXPECT_THAT(parse_session_json(c.compact), IsOkAndHolds(c.session));
    EXPECT_THAT(parse_session_json(c.pretty), IsOkAndHolds(c.session));
  }
  // Writers append.
  std::string out = "x";
  write_session_json(session("u", "o", "a", "r"), out);
  EXPECT_EQ(out.substr(0, 2), "x{");
}

TEST(SessionJson, StrictReader) {
  const RiraveSession expected = session("u", "o", "a", "r");
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"refresh_token":"r","access_token":"a","org_id":"o","user_id":"u"})", true},
      {R"( {"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r","extra":[1,{"x":null}]} )"
       "\r\n\t",
       true},
      {R"({"user_id":"u","org_id":"o","access_token":"a"})", false},
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":null})", false},
      {R"({"user_id":1,"org_id":"o","access_token":"a","refresh_token":"r"})", false},
      {R"({"user_id":"u","user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})", false},
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"} x)", false},
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"}{})", false},
      {R"(["u","o","a","r"])", false},
      {"{}", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_session_json(c.text);
    if (c.parses) {
      EXPECT_THAT(parsed, IsOkAndHolds(expected));
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
  auto not_object = parse_session_json("\"text\"");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_THAT(not_object.error(), HasSubstr("struct RiraveSession"));
}

TEST(SessionMirror, LenientReader) {
  struct Case {
    const char* text;
    std::optional<RiraveSession> session;
  } cases[] = {
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})", session("u", "o", "a", "r")},
      {R"({"access_token":"a","refresh_token":"r"})", session("", "", "a", "r")},
      {R"({"user_id":7,"org_id":null,"access_token":"a","refresh_token":"r","x":1})", session("", "", "a", "r")},
      {R"({"user_id":"u","access_token":"","refresh_token":"r"})", std::nullopt},
      {R"({"user_id":"u","access_token":5,"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":"a"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":""})", std::nullopt},
      {R"(["a","r"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"{", std::nullopt},
      {"{\"access_token\":\"a\xff\",\"refresh_token\":\"r\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_session_mirror(c.text), c.session);
  }
}

TEST(SessionMerge, MirrorWinsWhenRefreshTokensDiffer) {
  const auto k = session("ku", "ko", "ka", "kr");
  struct Case {
    const char* name;
    std::optional<RiraveSession> stored, mirrored, merged;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"mirror only", std::nullopt, session("", "", "fa", "fr"), session("", "", "fa", "fr")},
      {"store only", k, std::nullopt, k},
      {"same refresh token", k, session("fu", "fo", "fa", "kr"), k},
      {"different refresh token", k, session("fu", "fo", "fa", "fr"), session("fu", "fo", "fa", "fr")},
      {"different, empty user id", k, session("", "fo", "fa", "fr"), session("ku", "fo", "fa", "fr")},
      {"different, empty org id", k, session("fu", "", "fa", "fr"), session("fu", "ko", "fa", "fr")},
      {"different, both ids empty", k, session("", "", "fa", "fr"), session("ku", "ko", "fa", "fr")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_sessions(c.stored, c.mirrored), c.merged);
  }
}

TEST(SessionReplies, CompactFormOrNull) {
  EXPECT_THAT(encode_login_state_reply(std::nullopt), IsOkAndHolds(std::string("null")));
  EXPECT_THAT(encode_login_state_reply(session("u", "o", "a", "r")),
              IsOkAndHolds(std::string(R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})")));
  EXPECT_THAT(encode_session_reply(session("u", "o", "a", "r")), IsOkAndHolds(compact(session("u", "o", "a", "r"))));
}

class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  std::shared_ptr<testing::FakeCredentialStore> fake_ = std::make_shared<testing::FakeCredentialStore>();
  SessionStore store_{fake_, [this] { return home_; }};

  std::optional<std::string> entry() const { return fake_->peek("com.pellisk.tavrin", "rirave-session"); }
  void put_entry(const std::string& text) { fake_->put("com.pellisk.tavrin", "rirave-session", text); }
  fs::path mirror() const { return home_ / "rirave_session.json"; }
  void put_mirror(const std::string& text) const { dir_.write("home/rirave_session.json", text); }
};

TEST_F(SessionStoreTest, LoadReconcilesAndWritesBackOnlyWhenTokensDisagree) {
  const auto k = session("ku", "ko", "ka", "kr");
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    std::optional<std::string> mirror;
    std::optional<RiraveSession> loaded;
    std::optional<std::string> entry_after;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"mirror only: not copied into the store", std::nullopt, pretty(k), k, std::nullopt},
      {"store only: mirror not recreated", compact(k), std::nullopt, k, compact(k)},
      {"same refresh token: store's record, nothing written", compact(k), pretty(session("fu", "fo", "fa", "kr")), k,
       compact(k)},
      {"different refresh token: merged and written back", compact(k),
       R"({"user_id":"","org_id":"fo","access_token":"fa","refresh_token":"fr"})", session("ku", "fo", "fa", "fr"),
       compact(session("ku", "fo", "fa", "fr"))},
      {"store text not a session: mirror wins, entry not repaired", "{}", pretty(k), k, "{}"},
      {"store text not JSON", "garbage", pretty(k), k, "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fake_->delete_password("com.pellisk.tavrin", "rirave-session");
    fs::remove(mirror());
    if (c.entry) put_entry(*c.entry);
    if (c.mirror) put_mirror(*c.mirror);
    const int sets_before = fake_->calls(Op::Set);
    EXPECT_EQ(store_.load(), c.loaded);
    EXPECT_EQ(entry(), c.entry_after);
    const bool wrote = c.entry_after != c.entry;
    EXPECT_EQ(fake_->calls(Op::Set) - sets_before, wrote ? 1 : 0);
    EXPECT_EQ(fs::exists(mirror()), c.mirror.has_value());
  }
}

TEST_F(SessionStoreTest, LoadIgnoresAStoreThatFails) {
  put_entry(compact(session("ku", "ko", "ka", "kr")));
  put_mirror(pretty(session("fu", "fo", "fa", "fr")));
  fake_->fail_always(Op::Get, platform::no_storage_access("locked"));
  EXPECT_EQ(store_.load(), session("fu", "fo", "fa", "fr"));
  EXPECT_EQ(fake_->calls(Op::Set), 0);

  // The write-back fails: ignored, the reconciled record is still returned.
  fake_->clear_failure(Op::Get);
  fake_->fail_always(Op::Set, platform::platform_failure("denied"));
  EXPECT_EQ(store_.load(), session("fu", "fo", "fa", "fr"));
}

TEST_F(SessionStoreTest, SlowLoadDoesNotOverwriteANewerSave) {
  put_entry(compact(session("ku", "ko", "ka", "kr")));
  put_mirror(pretty(session("fu", "fo", "fa", "fr")));
  // The load reads the old entry, but its answer comes late; the entry is rewritten meanwhile.
  fake_->hold_read_returns();
  std::optional<RiraveSession> loaded;
  std::thread loader([&] { loaded = store_.load(); });
  ASSERT_TRUE(testing::wait_until([&] { return fake_->held_reads() == 1; }));
  const std::string newer = compact(session("nu", "no", "na", "nr"));
  put_entry(newer);
  fake_->release_read_returns();
  loader.join();
  EXPECT_EQ(loaded, session("fu", "fo", "fa", "fr"));
  EXPECT_EQ(entry(), newer);
  EXPECT_EQ(fake_->calls(Op::Set), 0);
}

TEST_F(SessionStoreTest, SaveWritesStoreThenOwnerOnlyMirror) {
  const auto s = session("u", "o", "a", "r");
  ASSERT_THAT(store_.save(s), IsOk());
  EXPECT_EQ(entry(), compact(s));
  EXPECT_EQ(testing::read_text(mirror()), pretty(s));
  struct stat st {};
  ASSERT_EQ(::stat(mirror().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_.load(), s);
}

TEST_F(SessionStoreTest, SaveFailuresOfTheStoreChangeNothing) {
  put_mirror("old mirror");
  const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  EXPECT_THAT(store_.save(session("u", "o", std::string(1300, 'a'), "r")), ErrorIs(too_long));
  fake_->fail_once(Op::Set, platform::no_storage_access("no keyring"));
  EXPECT_THAT(store_.save(session("u", "o", "a", "r")), ErrorIs("Couldn't access platform secure storage: no keyring"));
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_EQ(testing::read_text(mirror()), "old mirror");
}

TEST_F(SessionStoreTest, MirrorFailureIsLoggedAndTheSaveSucceeds) {
  // The data home is a file, so nothing can be created below it.
  dir_.write("home", "not a folder");
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(store_.save(session("u", "o", "a", "r")), IsOk());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[tavrin] engine session mirror skipped: could not write the engine session file: Not a directory (os "
            "error 20)\n");
  EXPECT_EQ(entry(), compact(session("u", "o", "a", "r")));
}

TEST_F(SessionStoreTest, ClearRemovesMirrorFirstAndTreatsMissingEntryAsDone) {
  EXPECT_THAT(store_.clear(), IsOk());  // nothing stored at all

  ASSERT_THAT(store_.save(session("u", "o", "a", "r")), IsOk());
  EXPECT_THAT(store_.clear(), IsOk());
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_FALSE(fs::exists(mirror()));

  ASSERT_THAT(store_.save(session("u", "o", "a", "r")), IsOk());
  fake_->fail_once(Op::Delete, platform::platform_failure("refused"));
  EXPECT_THAT(store_.clear(), ErrorIs("Platform secure storage failure: refused"));
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_TRUE(entry().has_value());
}

}  // namespace
}  // namespace tavrin::auth
