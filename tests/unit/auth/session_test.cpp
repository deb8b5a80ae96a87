/*
 * Tests the session record's JSON writers and readers, the merge of a credential-store entry with
 * its on-disk mirror, and SessionStore's load, save and clear against a fake credential store and
 * a temporary data home. A RiraveSession is written in compact form into the store and in pretty
 * form into rirave_session.json under the folder the store's callback returns. A load reads both
 * copies and reconciles them with merge_sessions, writing the result back only when the refresh
 * tokens differ. Later tests use forked children, private mounts, hostile files and held store
 * calls. They check that failures of the copy are either reported or logged, and that a load's
 * write-back never undoes a newer save or logout.
 */
#include "auth/session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/private_file.h"
#include "support/fake_credential_store.h"
#include "support/hostile_files.h"
#include "support/holding_credential_store.h"
#include "support/matchers.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using Op = testing::FakeCredentialStore::Op;
using ::testing::HasSubstr;
using ::testing::Optional;
using namespace std::chrono_literals;

// Builds a session from user id, org id, access token and refresh token, in that order.
RiraveSession session(std::string user, std::string org, std::string access, std::string refresh) {
  return {std::move(user), std::move(org), std::move(access), std::move(refresh)};
}

// Compact and pretty writers wrapped to return a fresh string each.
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

// Each case checks the exact text of both writers and that the strict reader turns either form
// back into the same record.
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
  // The writer appends: the "x" already in the string stays in front of the opening brace.
  write_session_json(session("u", "o", "a", "r"), out);
  EXPECT_EQ(out.substr(0, 2), "x{");
}

// The strict reader accepts fields in any order, extra fields of any JSON type, and white space
// around the object. It rejects missing, null, non-string or repeated fields, trailing text after
// the object, arrays, empty objects, empty input and non-JSON input.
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
  // A top-level value that is not an object fails with a message naming the record type.
  auto not_object = parse_session_json("\"text\"");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_THAT(not_object.error(), HasSubstr("struct RiraveSession"));
}

// The mirror reader is lenient about ids: missing ones, or ones that are not strings, become
// empty. Both tokens, however, must be non-empty strings, and any parse failure, including invalid
// UTF-8 such as a lone 0xff byte, yields nullopt.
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

// When the refresh tokens match, the store's record is returned whole. When they differ, the
// mirror's record wins, but any empty id in it is filled from the store: mirror ("", "fo", "fa",
// "fr") against store k gives ("ku", "fo", "fa", "fr").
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
  // No session encodes as the JSON literal null; a session encodes in compact form.
  EXPECT_THAT(encode_login_state_reply(std::nullopt), IsOkAndHolds(std::string("null")));
  EXPECT_THAT(encode_login_state_reply(session("u", "o", "a", "r")),
              IsOkAndHolds(std::string(R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})")));
  EXPECT_THAT(encode_session_reply(session("u", "o", "a", "r")), IsOkAndHolds(compact(session("u", "o", "a", "r"))));
}

// Each test gets a fresh fake store and a home folder inside the temporary folder. The store calls
// the lambda for the folder rather than holding a copy of the path.
class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  std::shared_ptr<testing::FakeCredentialStore> fake_ = std::make_shared<testing::FakeCredentialStore>();
  SessionStore store_{fake_, [this] { return home_; }};

  // Reads and writes the fake's entry directly, under the service and account names the store
  // uses.
  std::optional<std::string> entry() const { return fake_->peek("com.pellisk.tavrin", "rirave-session"); }
  void put_entry(const std::string& text) { fake_->put("com.pellisk.tavrin", "rirave-session", text); }
  fs::path mirror() const { return home_ / "rirave_session.json"; }
  // Writes through dir_ at home/rirave_session.json, which is the same file mirror() names.
  void put_mirror(const std::string& text) const { dir_.write("home/rirave_session.json", text); }
};

// Each case resets both copies, loads, then checks the result and the entry afterwards. It also
// checks that exactly one Set happened when the entry changed and none otherwise, and that the
// load neither created nor removed the mirror. For example, store k against mirror ("", "fo",
// "fa", "fr") loads ("ku", "fo", "fa", "fr"), and that merged record is written back. An entry
// that is not a valid session counts as absent, so the mirror wins, and the bad entry is left as
// it was.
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
    // A write is expected exactly when the expected entry afterwards differs from the entry
    // before.
    const bool wrote = c.entry_after != c.entry;
    EXPECT_EQ(fake_->calls(Op::Set) - sets_before, wrote ? 1 : 0);
    EXPECT_EQ(fs::exists(mirror()), c.mirror.has_value());
  }
}

// A failing Get is treated as no entry, so the mirror alone answers and nothing is written back.
TEST_F(SessionStoreTest, LoadIgnoresAStoreThatFails) {
  put_entry(compact(session("ku", "ko", "ka", "kr")));
  put_mirror(pretty(session("fu", "fo", "fa", "fr")));
  fake_->fail_always(Op::Get, platform::no_storage_access("locked"));
  EXPECT_EQ(store_.load(), session("fu", "fo", "fa", "fr"));
  EXPECT_EQ(fake_->calls(Op::Set), 0);

  // The write-back fails: ignored, the reconciled record is still returned.
  fake_->clear_failure(Op::Get);
  // With reads working again the tokens disagree, so the load tries a write-back. That Set fails,
  // but the load still returns the merged record.
  fake_->fail_always(Op::Set, platform::platform_failure("denied"));
  EXPECT_EQ(store_.load(), session("fu", "fo", "fa", "fr"));
}

// While the load's read of the old entry is held, a newer entry is put in place. The load still
// answers from what it read (the mirror wins, since kr and fr differ), but it makes no Set, so the
// newer entry survives.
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

// The store entry is written compactly, the mirror in pretty form with mode 0600, and a load
// afterwards returns the same record.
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

// Two refusals by the store are tried: one for length, and one injected once on Set. Neither
// writes an entry, and the mirror's old text is untouched, which shows the mirror is only written
// after the store has accepted the save.
TEST_F(SessionStoreTest, SaveFailuresOfTheStoreChangeNothing) {
  put_mirror("old mirror");
  const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  EXPECT_THAT(store_.save(session("u", "o", std::string(1300, 'a'), "r")), ErrorIs(too_long));
  fake_->fail_once(Op::Set, platform::no_storage_access("no keyring"));
  EXPECT_THAT(store_.save(session("u", "o", "a", "r")), ErrorIs("Couldn't access platform secure storage: no keyring"));
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_EQ(testing::read_text(mirror()), "old mirror");
}

// The save still succeeds and the entry is written, but one line with the OS error text goes to
// stderr.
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

// Clearing when nothing is stored succeeds. Clear removes the mirror before deleting the entry:
// when the Delete fails, the error is returned, the mirror is already gone and the entry remains.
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

// A copy kept by a dotfile manager: the data folder's name links to the user's own file, which holds the tokens.
TEST_F(SessionStoreTest, ALogoutRemovesTheFileALinkedCopyNamesAndTheLink) {
  // The mirror is a relative link into a sibling dotfiles folder. The save writes through it,
  // leaving the link in place and the target a regular file.
  const fs::path kept = dir_ / "dotfiles" / "rirave_session.json";
  fs::create_directories(kept.parent_path());
  fs::create_directories(home_);
  dir_.write("dotfiles/rirave_session.json", "{}");
  fs::create_symlink("../dotfiles/rirave_session.json", mirror());
  ASSERT_THAT(store_.save(session("u", "o", "a", "r")), IsOk());
  ASSERT_TRUE(fs::is_symlink(mirror()));
  ASSERT_TRUE(fs::is_regular_file(kept));

  EXPECT_THAT(store_.clear(), IsOk());
  // `symlink_status` is used so a dangling link or file still counts as existing. Clear must
  // remove both the linked file and the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "the tokens stayed in the linked file";
  EXPECT_FALSE(fs::exists(fs::symlink_status(mirror())));
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_EQ(store_.load(), std::nullopt);
}

// Render a status as "ok" or its error text, and a session as its refresh token or "none", so that
// each case reduces to one comparable string.
std::string describe(const Status& status) { return status ? "ok" : status.error(); }
std::string refresh_of(const std::optional<RiraveSession>& s) { return s ? s->refresh_token : "none"; }

// Runs a save or a logout in a child where home is a read-only private mount. The answer string
// collects the call's status, the entry, the next load and, after an engine copy is planted, the
// load after that. The expected answers show that a stale copy left behind by a failed write does
// not win the next load, while a copy written later does.
TEST_F(SessionStoreTest, ACopyThatCannotBeReplacedIsRemovedOrTheCallFails) {
  const auto old_session = session("u", "o", "a-old", "r-old");
  const auto new_session = session("u", "o", "a-new", "r-new");
  const auto engine_session = session("u", "o", "a-engine", "r-engine");
  struct Case {
    const char* name;
    bool save;  // else logout
    const char* answer;
  } cases[] = {
      // The store holds the new session; the old copy stays: the save says so, and the old copy no longer wins
      // a load, until the engine writes another.
      {"save", true,
       "call=could not write the engine session file: Read-only file system (os error 30) entry=r-new next=r-new "
       "engine=r-engine"},
      // Nothing is gone from the folder: the logout says so, and the old copy does not sign the user back in.
      {"logout", false,
       "call=could not remove the engine session file: Read-only file system (os error 30) entry=none next=none "
       "engine=r-engine"},
  };
  std::string refused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(store_.save(old_session), IsOk());
    // `in_private_mount` runs the lambda in a child; answer.end reports whether the child ran,
    // failed, or was refused a namespace.
    auto answer = testing::in_private_mount(home_, testing::PrivateMount::ReadOnly, [&] {
      const Status call = c.save ? store_.save(new_session) : store_.clear();
      auto stored = entry();
      const auto next = store_.load();
      // The engine, which may write where this process cannot, puts a copy of its own there.
      std::string engine = "not written";
      // Remounts home writable to plant the engine's copy, then read-only again before loading. If
      // either remount fails, "not written" stays in the answer and shows up as a mismatch.
      if (testing::remount_read_only(home_, false)) {
        put_mirror(pretty(engine_session));
        if (testing::remount_read_only(home_, true)) engine = refresh_of(store_.load());
      }
      return "call=" + describe(call) +
             " entry=" + (stored ? refresh_of(parse_session_json(*stored).value()) : "none") +
             " next=" + refresh_of(next) + " engine=" + engine;
    });
    // The case below needs no namespace, so it still runs where there is none.
    if (answer.end == testing::ChildEnd::Refused) {
      // A refused row is remembered and skipped. The skip is issued only at the very end, after
      // the row that needs no namespace has run.
      refused = answer.text;
      continue;
    }
    if (answer.end == testing::ChildEnd::Failed) {
      ADD_FAILURE() << answer.text;
      continue;
    }
    EXPECT_EQ(answer.text, c.answer);
  }

  // A copy that cannot be replaced but can be removed: the save succeeds, and the next load has the new session.
  ASSERT_THAT(store_.save(old_session), IsOk());
  // A folder at the private temporary path for this process blocks writing the replacement copy.
  // The save logs the skip, removes the mirror, and succeeds, so the next load gets the new
  // session from the entry alone.
  fs::create_directories(private_temp_path(mirror(), ::getpid()) / "in-the-way");
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(store_.save(new_session), IsOk());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("engine session mirror skipped: "));
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_EQ(store_.load(), new_session);
  if (!refused.empty()) GTEST_SKIP() << "no mount namespace for a read-only folder here: " << refused;
}

// The linked copy's file cannot be reached to be replaced or removed: its folder has become read-only (a
// read-only bind mount), or cannot be searched (mode 000, for a process without root's rights over files), or the
// links to it are more than the kernel follows. The link must stay and the call must say so; a save or logout that
// replaced or removed the link alone would answer ok over tokens still on disk, which putting the link back would
// sign in again.
TEST_F(SessionStoreTest, ALinkedCopyWhoseFileCanBeNeitherReplacedNorRemovedFailsTheCall) {
  const auto old_session = session("u", "o", "a-old", "r-old");
  const fs::path dotfiles = dir_ / "dotfiles";
  enum class Block { ReadOnlyFolder, UnsearchableFolder, TooManyLinks };
  struct Case {
    const char* name;
    Block block;
    bool save;  // else logout
    const char* answer;
  } cases[] = {
      {"save, read-only folder", Block::ReadOnlyFolder, true,
       "call=could not write the engine session file: Read-only file system (os error 30) link=kept next=r-new "
       "file=r-old"},
      {"logout, read-only folder", Block::ReadOnlyFolder, false,
       "call=could not remove the engine session file: Read-only file system (os error 30) link=kept next=none "
       "file=r-old"},
      {"save, folder that cannot be searched", Block::UnsearchableFolder, true,
       "call=could not write the engine session file: Permission denied (os error 13) link=kept next=r-new "
       "file=r-old"},
      {"logout, folder that cannot be searched", Block::UnsearchableFolder, false,
       "call=could not remove the engine session file: Permission denied (os error 13) link=kept next=none "
       "file=r-old"},
      {"save, too many links", Block::TooManyLinks, true,
       "call=could not write the engine session file: Too many levels of symbolic links (os error 40) link=kept "
       "next=r-new file=r-old"},
      {"logout, too many links", Block::TooManyLinks, false,
       "call=could not remove the engine session file: Too many levels of symbolic links (os error 40) link=kept "
       "next=none file=r-old"},
  };
  std::string refused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both folders, links the mirror into dotfiles, and saves the old session
    // through the link, so the linked file holds r-old.
    fs::remove_all(home_);
    fs::remove_all(dotfiles);
    fs::create_directories(home_);
    fs::create_directories(dotfiles);
    dir_.write("dotfiles/rirave_session.json", "{}");
    fs::create_symlink("../dotfiles/rirave_session.json", mirror());
    ASSERT_THAT(store_.save(old_session), IsOk());
    ASSERT_EQ(refresh_of(read_session_mirror(dotfiles)), "r-old");
    if (c.block == Block::TooManyLinks) {
      // A chain of 45 links to the file: the kernel gives up after 40.
      (void)testing::make_link_chain(dotfiles, "rirave_session.json");
      fs::remove(mirror());
      fs::create_symlink("../dotfiles/hop-1", mirror());
    }
    // The link's target is recorded, so "kept" means the same link is still there, not merely some
    // link.
    const fs::path planted = fs::read_symlink(mirror());
    auto make_call = [&] {
      const Status call = c.save ? store_.save(session("u", "o", "a-new", "r-new")) : store_.clear();
      std::error_code ec;
      // The error_code overload keeps read_symlink from throwing if the mirror is no longer a
      // link.
      const bool kept = fs::is_symlink(fs::symlink_status(mirror())) && fs::read_symlink(mirror(), ec) == planted;
      return "call=" + describe(call) + " link=" + (kept ? "kept" : "gone") + " next=" + refresh_of(store_.load());
    };
    testing::ChildOutcome answer;
    switch (c.block) {
      case Block::ReadOnlyFolder:
        answer = testing::in_private_mount(dotfiles, testing::PrivateMount::ReadOnly, make_call);
        break;
      case Block::UnsearchableFolder:
        // The folder loses all permission bits before the child drops its rights, and they are
        // restored afterwards so the next case's remove_all can clear it. If the rights cannot be
        // dropped, the child answers "rights kept", which fails the comparison.
        fs::permissions(dotfiles, fs::perms::none);
        answer = testing::in_forked_child([&] { return testing::drop_file_rights() ? make_call() : "rights kept"; });
        fs::permissions(dotfiles, fs::perms::owner_all);
        break;
      case Block::TooManyLinks:
        answer = testing::in_forked_child(make_call);
        break;
    }
    // The rows without a namespace still run where there is none.
    if (answer.end == testing::ChildEnd::Refused) {
      refused = answer.text;
      continue;
    }
    if (answer.end == testing::ChildEnd::Failed) {
      ADD_FAILURE() << answer.text;
      continue;
    }
    // The linked file is read here in the parent once the child has ended, showing the tokens in
    // it are still r-old.
    EXPECT_EQ(answer.text + " file=" + refresh_of(read_session_mirror(dotfiles)), c.answer);
  }
  if (!refused.empty()) GTEST_SKIP() << "no mount namespace for a read-only folder here: " << refused;
}

// Loads on a thread of their own, so a load that hangs fails the test instead of hanging it.
std::optional<std::optional<RiraveSession>> load_within(std::shared_ptr<const SessionStore> store,
                                                        std::chrono::milliseconds limit) {
  // The detached thread holds its own copies of the store and the promise. A load that hangs can
  // therefore be abandoned once the limit passes; the outer nullopt means it timed out.
  auto done = std::make_shared<std::promise<std::optional<RiraveSession>>>();
  auto loaded = done->get_future();
  std::thread([store, done] { done->set_value(store->load()); }).detach();
  if (loaded.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return loaded.get();
}

// For each hostile kind of file placed where the copy belongs, the load must return within three
// seconds with the entry's session. It must also stay within 8 MiB of extra resident memory plus
// sanitizer slack, leave the entry unchanged, log one line (except for the unreadable case) and
// never create missing-target.
TEST(SessionCopy, HostileCopyReadsAsNoCopyWithALineAndASaveReplacesIt) {
  const auto k = session("ku", "ko", "ka", "kr");
  for (const auto& hostile : testing::hostile_files()) {
    SCOPED_TRACE(hostile.name);
    testing::TempDir dir;
    auto fake = std::make_shared<testing::FakeCredentialStore>();
    auto store = std::make_shared<const SessionStore>(fake, [home = dir.path()] { return home; });
    fake->put("com.pellisk.tavrin", "rirave-session", compact(k));
    const fs::path copy = dir / "rirave_session.json";
    testing::make_hostile_file(hostile.kind, copy);

    const size_t resident_before = testing::resident_bytes();
    ::testing::internal::CaptureStderr();
    auto loaded = load_within(store, std::chrono::seconds(3));
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!loaded) {
      // Let a reader stuck on the FIFO go before failing.
      const int writer = ::open(copy.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the load did not return";
      continue;
    }
    EXPECT_EQ(*loaded, k);
    EXPECT_LT(testing::resident_bytes(), resident_before + 8 * 1024 * 1024 + testing::sanitizer_memory_slack());
    EXPECT_EQ(fake->peek("com.pellisk.tavrin", "rirave-session"), compact(k));
    // As root, mode 000 reads, and its text is not JSON: no copy, nothing to say.
    if (hostile.kind != testing::HostileFile::Unreadable) {
      EXPECT_THAT(log, ::testing::StartsWith("[tavrin] engine session file unreadable: "));
    }
    EXPECT_FALSE(fs::exists(dir / "missing-target"));

    // A save puts a whole copy in its place; a folder there can be neither replaced nor removed.
    const auto saved = session("u", "o", "a", "r");
    auto written = store->save(saved);
    // A save replaces every hostile kind except a directory, which can be neither replaced nor
    // removed, so the save reports the OS error.
    if (hostile.kind == testing::HostileFile::Directory) {
      EXPECT_THAT(written, ErrorIs("could not write the engine session file: Is a directory (os error 21)"));
    } else {
      EXPECT_THAT(written, IsOk());
      EXPECT_EQ(testing::read_text(copy), pretty(saved));
      EXPECT_FALSE(fs::exists(dir / "missing-target"));
    }
  }
}

// For a pretty text of n bytes, padding of cap + 1 - n spaces makes the file exactly one byte over
// the cap, and it is refused with a logged line. Padding of cap - n spaces makes it exactly the
// cap, and it loads.
TEST_F(SessionStoreTest, ACopyBeyondTheCapIsNotRead) {
  // A valid session padded past the cap with white space: not read, whatever it holds.
  std::string text = pretty(session("u", "o", "a", "r"));
  put_mirror(text + std::string(kSessionMirrorCap + 1 - text.size(), ' '));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("engine session file unreadable: "));
  put_mirror(text + std::string(kSessionMirrorCap - text.size(), ' '));
  EXPECT_EQ(store_.load(), session("u", "o", "a", "r"));
}

// Two writers each make 200 saves while a reader keeps reading the mirror. No save may fail or log
// anything, the reader must never find the copy missing or unreadable, and the final copy must be
// one of the two last saves, matching what a load returns.
TEST_F(SessionStoreTest, ConcurrentSavesNeverFailAndLeaveTheLastWrittenCopy) {
  constexpr int kSaves = 200;
  auto nth = [](int writer, int n) {
    const std::string tag = std::to_string(writer) + "-" + std::to_string(n);
    return session("u", "o", "a-" + tag, "r-" + tag);
  };
  ASSERT_THAT(store_.save(nth(0, 0)), IsOk());
  std::atomic<bool> saving = true;
  std::atomic<int> reads = 0, missing = 0;
  ::testing::internal::CaptureStderr();
  std::thread reader([&] {
    while (saving) {
      ++reads;
      if (!read_session_mirror(home_)) ++missing;
    }
  });
  // Indexed by writer - 1, so writers 1 and 2 fill slots 0 and 1 and never share a vector.
  std::vector<std::string> failures[2];
  auto save_many = [&](int writer) {
    for (int n = 1; n <= kSaves; ++n) {
      if (auto saved = store_.save(nth(writer, n)); !saved) failures[writer - 1].push_back(saved.error());
    }
  };
  std::thread first(save_many, 1), second(save_many, 2);
  first.join();
  second.join();
  saving = false;
  reader.join();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(failures[0], ::testing::IsEmpty());
  EXPECT_THAT(failures[1], ::testing::IsEmpty());
  EXPECT_EQ(log, "");
  EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
  auto copy = read_session_mirror(home_);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(*copy == nth(1, kSaves) || *copy == nth(2, kSaves)) << copy->refresh_token;
  EXPECT_EQ(store_.load(), copy);
}

using When = testing::HoldingCredentialStore::When;

// The holding store blocks a chosen call before passing it to the fake: either the load's second
// Get or its write-back Set. A save or logout started during the hold must answer within one
// second, and its outcome must be what the entry and the next load show.
TEST(SessionWriteBack, SaveAndLogoutAnswerAtOnceWhileALoadsWriteBackHangs) {
  const auto stored = session("ku", "ko", "ka", "kr");
  const auto mirrored = session("fu", "fo", "fa", "fr");
  const auto signed_in = session("nu", "no", "na", "nr");
  struct Case {
    const char* name;
    Op held;
    int nth;    // the load's second read, or its write-back
    bool save;  // else logout
  } cases[] = {
      {"second read held, logout", Op::Get, 2, false},
      {"second read held, save", Op::Get, 2, true},
      {"write-back held, logout", Op::Set, 1, false},
      {"write-back held, save", Op::Set, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto fake = std::make_shared<testing::FakeCredentialStore>();
    auto holding = std::make_shared<testing::HoldingCredentialStore>(fake);
    const int held = holding->hold(c.held, c.nth, When::Before);
    SessionStore store(holding, [home = dir.path()] { return home; });
    fake->put("com.pellisk.tavrin", "rirave-session", compact(stored));
    dir.write("rirave_session.json", pretty(mirrored));

    std::thread loader([&] { (void)store.load(); });
    ASSERT_TRUE(holding->wait_until_held(held));
    auto call = std::async(std::launch::async, [&] { return c.save ? store.save(signed_in) : store.clear(); });
    // Measured before the release, so the answer cannot have waited for the held load.
    const bool answered = call.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    holding->release(held);
    loader.join();
    EXPECT_TRUE(answered);
    EXPECT_THAT(call.get(), IsOk());
    // Whatever the load read before, the newer call's outcome stands, and the next load sees it.
    const auto entry = fake->peek("com.pellisk.tavrin", "rirave-session");
    if (c.save) {
      EXPECT_EQ(entry, compact(signed_in));
      EXPECT_EQ(store.load(), signed_in);
    } else {
      EXPECT_EQ(entry, std::nullopt);
      EXPECT_EQ(store.load(), std::nullopt);
    }
  }
}

// Each case starts a save, lets a load run inside the gap while the save's entry write is held,
// then reports the save's status, the entry, the next load and the copy once both have answered.
// In every case the new session must stand.
TEST(SessionWriteBack, ASaveUnderWayWhenALoadBeganIsNeverUndone) {
  const auto before = session("u", "o", "a-old", "r-old");
  const auto engine = session("u", "o", "a-engine", "r-engine");
  const auto saved = session("u", "o", "a-new", "r-new");
  struct Case {
    const char* name;
    bool engine_copy;      // the copy holds the engine's tokens when the save begins, else the old session
    When entry_held;       // the save's entry write is held before it lands, or after (the copy not yet written)
    bool hold_write_back;  // a write-back of the load waits until the save has answered, else it goes first
    bool full_disk;        // the copy's file system has no space left, so the save removes the copy
    const char* answer;
  } cases[] = {
      {"entry written before the load read it, copy after", false, When::After, false, false,
       "save=ok entry=r-new next=r-new copy=r-new"},
      {"entry written after the load read it, before a write-back could land", true, When::Before, true, false,
       "save=ok entry=r-new next=r-new copy=r-new"},
      {"copy on a full file system", false, When::After, false, true, "save=ok entry=r-new next=r-new copy=none"},
  };
  // A save announced before a load begins, with the load run inside the save's gap; answers what the entry, the
  // next load and the copy hold once both have answered.
  auto race = [&](const Case& c, const fs::path& home) -> std::string {
    auto fake = std::make_shared<testing::FakeCredentialStore>();
    auto holding = std::make_shared<testing::HoldingCredentialStore>(fake);
    SessionStore store(holding, [home] { return home; });
    fake->put("com.pellisk.tavrin", "rirave-session", compact(before));
    // The copy holds either the engine's tokens or the old session, so the load either sees a
    // refresh-token mismatch and tries a write-back, or does not.
    std::ofstream(home / "rirave_session.json") << pretty(c.engine_copy ? engine : before);
    if (c.full_disk && !testing::fill_file_system(home)) return "the file system did not fill";
    // The first Set is the save's entry write, held before it lands or after. When asked for, the
    // second Set, the load's write-back, is held before it lands.
    const int entry_write = holding->hold(Op::Set, 1, c.entry_held);
    const int write_back = c.hold_write_back ? holding->hold(Op::Set, 2, When::Before) : -1;
    auto saving = std::async(std::launch::async, [&] { return store.save(saved); });
    if (!holding->wait_until_held(entry_write)) return "the save did not reach the store";
    std::atomic<bool> loaded = false;
    std::thread loader([&] {
      (void)store.load();
      loaded = true;
    });
    // Waits up to five seconds for the load either to finish or to reach its held write-back.
    const bool reached =
        testing::wait_until([&] { return loaded || (write_back >= 0 && holding->is_held(write_back)); }, 5s);
    // The save's entry write is let go first and the save's answer taken, and only then is any
    // held write-back released. The write-back can therefore land only after the save has
    // answered.
    holding->release(entry_write);
    const Status answer = saving.get();
    holding->release_all();
    loader.join();
    if (!reached) return "the load hung";
    auto stored = fake->peek("com.pellisk.tavrin", "rirave-session");
    auto copy = read_session_mirror(home);
    return "save=" + describe(answer) +
           " entry=" + (stored ? refresh_of(parse_session_json(*stored).value()) : "none") +
           " next=" + refresh_of(store.load()) + " copy=" + refresh_of(copy);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The full-disk case runs in a child with a small tmpfs mounted over the folder. Without a
    // namespace the whole test is skipped.
    if (!c.full_disk) {
      EXPECT_EQ(race(c, dir.path()), c.answer);
      continue;
    }
    auto answer = testing::in_private_mount(dir.path(), testing::PrivateMount::SmallTmpfs,
                                            [&] { return race(c, dir.path()); });
    if (answer.end == testing::ChildEnd::Refused)
      GTEST_SKIP() << "no mount namespace for a small file system here: " << answer.text;
    if (answer.end == testing::ChildEnd::Failed) {
      ADD_FAILURE() << answer.text;
      continue;
    }
    EXPECT_EQ(answer.text, c.answer);
  }
}

}  // namespace
}  // namespace tavrin::auth
