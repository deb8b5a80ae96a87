/*
 * Tests the session-refresh code: the access-token expiry check, parsing of the refresh reply,
 * configuration from the environment, and full refreshes against an IdentityService child process
 * that answers from a JSON script and logs every request. The RefreshTest fixture builds a
 * SessionStore on a shared FakeCredentialStore plus a mirror file in a temporary home folder, with
 * the clock fixed at kNow. store_both seeds both copies, and entry() and mirror() read them back.
 * Each scripted case calls refresh_stored_session and then compares the result, the logged
 * requests and both copies. Later tests cover the refresh lock, including lock files checked in a
 * forked child, and the passes and logging of SessionRefreshLoop.
 */
#include "auth/refresh.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/child_process.h"
#include "support/fake_credential_store.h"
#include "support/forked_child.h"
#include "support/hostile_files.h"
#include "support/matchers.h"
#include "support/private_mount.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Op = testing::FakeCredentialStore::Op;
using testing::closed_port;

// Fixed clock that every test passes as "now", either directly or through services_.now_seconds,
// so an expiry such as kNow + 300 lies exactly 300 s ahead.
constexpr int64_t kNow = 1'700'000'000;

// Encodes bytes as URL-safe base64 without '=' padding. libsodium's encoded length counts a
// terminating NUL, so 3 input bytes give a 5-byte buffer that the resize cuts back to 4
// characters.
std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// Builds a three-segment token whose first and last segments are fixed. The table below varies
// only the middle, payload segment.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".c2ln"; }
// For example, jwt_exp(kNow + 301) carries the payload {"sub":"u","exp":1700000301}.
std::string jwt_exp(int64_t exp) { return jwt(R"({"sub":"u","exp":)" + std::to_string(exp) + "}"); }

// The rows show what access_token_needs_refresh accepts. A refresh is due once exp - now is 300 or
// less: now+300 is due and now+301 is not. exp must be a JSON integer that fits in signed 64 bits
// inside a JSON object. The payload must be strict base64url, though '=' padding is tolerated.
// Trailing white space after the JSON is allowed, but other text is not. A missing signature
// segment is allowed. Every token that cannot be read counts as due.
TEST(AccessTokenExpiry, NeedsRefreshRows) {
  // A payload of 3n+1 bytes leaves four unused bits in its last character.
  std::string padded_payload = R"({"exp":)" + std::to_string(kNow + 3600) + "}";
  while (padded_payload.size() % 3 != 1) padded_payload += ' ';
  // The padded payload {"exp":1700003600} has 18 bytes, so one space is added to reach 19 bytes.
  // That encodes to 26 characters, and the last one holds 2 data bits followed by 4 zero bits.
  const std::string clean = b64url(padded_payload);
  std::string dirty = clean;
  // Because the low four bits are zero, the last character is one of A, Q, g or w. Adding one
  // gives B, R, h or x, which are still in the alphabet but now set a bit the decoder must reject.
  dirty.back() = static_cast<char>(dirty.back() + 1);  // sets one of the unused bits
  struct Case {
    const char* name;
    std::string token;
    bool needs;
  } cases[] = {
      {"exp at now+301", jwt_exp(kNow + 301), false},
      {"exp at now+300", jwt_exp(kNow + 300), true},
      {"exp in the past", jwt_exp(kNow - 10), true},
      {"exp far ahead", jwt_exp(kNow + 86400), false},
      {"exp as a fraction", jwt(R"({"exp":1700003600.5})"), true},
      {"exp as a whole float", jwt(R"({"exp":1.7000036e9})"), true},
      {"exp as a string", jwt(R"({"exp":"1700003600"})"), true},
      {"exp missing", jwt(R"({"sub":"u"})"), true},
      {"exp null", jwt(R"({"exp":null})"), true},
      {"one segment", "eyJleHAiOjE3MDAwMDM2MDB9", true},
      {"two segments", "h." + b64url(R"({"exp":1700003600})"), false},
      {"empty payload", "h..s", true},
      {"=-padded payload", "h." + b64url(R"({"exp":1700003600})") + "==.s", false},
      {"clean trailing bits", "h." + clean + ".s", false},
      {"bad trailing bits", "h." + dirty + ".s", true},
      {"standard alphabet", "h.+/8.s", true},
      {"huge integer", jwt(R"({"exp":99999999999999999999})"), true},
      {"beyond signed 64 bits", jwt(R"({"exp":9223372036854775808})"), true},
      {"largest signed 64 bits", jwt(R"({"exp":9223372036854775807})"), false},
      {"smallest signed 64 bits", jwt(R"({"exp":-9223372036854775808})"), true},
      {"not an object", jwt(R"([1700003600])"), true},
      {"not JSON", jwt("exp"), true},
      {"JSON with trailing text", jwt(R"({"exp":1700003600} x)"), true},
      {"JSON with trailing white space", jwt("{\"exp\":1700003600} \r\n"), false},
  };
  // SCOPED_TRACE names the failing row, since every row goes through the same expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_token_needs_refresh(c.token, kNow), c.needs);
  }
  // The difference is taken without wrapping around.
  EXPECT_FALSE(access_token_needs_refresh(jwt(R"({"exp":9223372036854775807})"), -10));
  // Here INT64_MIN - 400 would wrap to a large positive value and look valid, yet a refresh must
  // still be reported as due.
  EXPECT_TRUE(access_token_needs_refresh(jwt(R"({"exp":-9223372036854775808})"), 400));
}

// The rows pin parse_refreshed_tokens. access_token must be a string. refresh_token is optional,
// and null counts the same as absent, while any other non-string is rejected. Extra fields like
// expires_in, key order and surrounding spaces do not matter. A repeated key, a second JSON value,
// an array, non-JSON text and an empty body all fail.
TEST(RefreshedTokensReader, Rows) {
  struct Case {
    const char* body;
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    bool parses;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", "a", "r", true},
      {R"({"access_token":"a"})", "a", std::nullopt, true},
      {R"({"access_token":"a","refresh_token":null,"expires_in":3600})", "a", std::nullopt, true},
      {R"( {"refresh_token":"r","access_token":"a"} )", "a", "r", true},
      {R"({"refresh_token":"r"})", {}, {}, false},
      {R"({"access_token":null})", {}, {}, false},
      {R"({"access_token":"a","refresh_token":5})", {}, {}, false},
      {R"({"access_token":"a","access_token":"b"})", {}, {}, false},
      {R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})", {}, {}, false},
      {R"({"access_token":"a"} {})", {}, {}, false},
      {R"(["a","r"])", {}, {}, false},
      {"<html>", {}, {}, false},
      {"", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_refreshed_tokens(c.body);
    // ASSERT ends the test on a mismatch, so a failed parse is never dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!c.parses) continue;
    // c.access is set only on rows that parse; the continue above skips the others.
    EXPECT_EQ(parsed->access_token, *c.access);
    EXPECT_EQ(parsed->refresh_token, c.refresh);
  }
}

// HOME points at an empty folder, which keeps the real home folder out of the test. The rows show
// three behaviours. An unset variable, or one that is not valid UTF-8, falls back to the default.
// A set value is used verbatim, even when empty or padded with spaces. QZ_QUARN_URL fills the
// fourth field and also supplies the identity URL when QZ_IDENTITY_URL is unset.
TEST(AuthConfiguration, EnvironmentAndDefaults) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv quarn("QZ_QUARN_URL", "https://quarn.example");
  struct Case {
    const char* name;
    std::optional<std::string> domain, client, identity;
    AuthConfig expected;
  } cases[] = {
      {"nothing set",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"tavrin-prod.auth0.com", "k3VqT9wZp2LmR7xNc4HsB8yJd6FgA1eU", "https://quarn.example", "https://quarn.example",
        "openid profile email offline_access"}},
      {"all set, taken verbatim",
       " d.example ",
       "",
       "http://127.0.0.1:1/ ",
       {" d.example ", "", "http://127.0.0.1:1/ ", "https://quarn.example", "openid profile email offline_access"}},
      {"not UTF-8 falls back",
       "\xff",
       "\xfe",
       "\xff",
       {"tavrin-prod.auth0.com", "k3VqT9wZp2LmR7xNc4HsB8yJd6FgA1eU", "https://quarn.example", "https://quarn.example",
        "openid profile email offline_access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt row leaves the variable unset. Each ScopedEnv lasts only for this iteration, so
    // rows do not leak into one another.
    testing::ScopedEnv domain("QZ_AUTH0_DOMAIN", c.domain);
    testing::ScopedEnv client("QZ_AUTH0_CLIENT_ID", c.client);
    testing::ScopedEnv identity("QZ_IDENTITY_URL", c.identity);
    EXPECT_EQ(load_auth_config(), c.expected);
  }
  // The table compares whole configurations, while these two lines check the length of each
  // built-in constant directly: 21 and 32 characters.
  EXPECT_EQ(kDefaultAuthDomain.size(), 21u);
  EXPECT_EQ(kDefaultAuthClientId.size(), 32u);
}

// The identity-service stand-in, answering from a script; stopped and reaped by the destructor.
class IdentityService {
 public:
  // The script must be on disk before the spawn, because the child reads it from the folder given
  // as its only argument. The constructor then waits for the child to write its port before it
  // builds the URL. A failed spawn throws, which ends the test with the child's error text.
  explicit IdentityService(const Json& replies) {
    std::ofstream(dir_ / "script.json") << Json{{"replies", replies}}.dump();
    auto child = platform::ChildProcess::spawn({IDENTITY_STANDIN_PATH, {dir_.path().string()}, {}, {}, {}});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    const std::string port = testing::await_file(dir_ / "port");
    url_ = "http://127.0.0.1:" + port;
  }
  // The constructor throws unless child_ was set, so every constructed object has a child to kill
  // here. wait then reaps it.
  ~IdentityService() {
    child_->kill();
    (void)child_->wait();
  }
  const std::string& url() const { return url_; }

  // What it received, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  testing::TempDir dir_;
  std::optional<platform::ChildProcess> child_;
  std::string url_;
};

// The compact form is what the credential-store entry holds; pretty() gives the form of the mirror
// file. store_both writes the two forms accordingly.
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

class RefreshTest : public ::testing::Test {
 protected:
  // The reader gives up on a session read that takes longer than 2000 ms.
  // SecondReadPastItsBudgetSendsNoSecondRequest relies on that limit.
  RefreshTest() {
    services_.store = store_;
    services_.reader = std::make_shared<BudgetedSessionReader>(store_, detached_thread_runner(), 2000ms);
    services_.http = std::make_shared<http::CurlHttpClient>();
    services_.now_seconds = [] { return kNow; };
  }

  void store_both(const RiraveSession& s) {
    fake_->put("com.pellisk.tavrin", "rirave-session", compact(s));
    home_.write("rirave_session.json", pretty(s));
  }
  // The service and account names must match the ones the SessionStore uses, otherwise entry()
  // would always be empty.
  std::optional<std::string> entry() const { return fake_->peek("com.pellisk.tavrin", "rirave-session"); }
  // Returning nullopt for a missing file lets the "both removed" cases tell a deleted mirror apart
  // from an empty one.
  std::optional<std::string> mirror() const {
    if (!fs::exists(home_ / "rirave_session.json")) return std::nullopt;
    return testing::read_text(home_ / "rirave_session.json");
  }

  // load_auth_config runs while the override is in force. The variable is restored when the call
  // returns.
  Result<RiraveSession> refresh_against(const std::string& identity_url) {
    testing::ScopedEnv identity("QZ_IDENTITY_URL", identity_url);
    return refresh_stored_session(load_auth_config(), services_);
  }

  testing::TempDir home_;
  // The store shares fake_, so tests can inspect the entry and inject or clear failures on the
  // very object the store uses.
  std::shared_ptr<testing::FakeCredentialStore> fake_ = std::make_shared<testing::FakeCredentialStore>();
  std::shared_ptr<const SessionStore> store_ =
      std::make_shared<const SessionStore>(fake_, [dir = home_.path()] { return dir; });
  RefreshServices services_;
};

// The cases show how refresh_stored_session reacts to each reply. A 200 writes both copies,
// keeping the old refresh token when the reply has none. An unreadable 200 body and any other
// status, including a 302 that is not followed, leave both copies as stored. After a 401 the
// session is read again: if its refresh token has changed, one retry is sent with the new token. A
// 401 on that retry, or with the token unchanged, removes both copies and returns the expired
// message.
TEST_F(RefreshTest, ReplyScripts) {
  const std::string expired = jwt_exp(kNow - 60);
  const RiraveSession stored{"u1", "o1", expired, "r0"};
  // The access token stays expired, so only the refresh token tells the re-read apart from the
  // original.
  const RiraveSession rotated{"u1", "o1", expired, "r1"};  // what another process stored meanwhile
  const std::string expired_text = "session expired \u2014 please sign in again";
  const fs::path mirror_path = home_ / "rirave_session.json";
  auto reply = [](int status, std::string body = "") { return Json{{"status", status}, {"body", body}}; };
  // The service rewrites only the mirror file before it answers. The second request still carries
  // r1, so the re-read after a 401 must see the mirror's newer token.
  auto rotating = [&](int status) {
    Json r = reply(status);
    r["write_file"] = {{"path", mirror_path.string()}, {"content", pretty(rotated)}};
    return r;
  };
  struct Case {
    const char* name;
    Json replies;
    std::vector<std::string> sent;  // refresh tokens of the requests, in order
    Result<RiraveSession> result;
    std::optional<RiraveSession> stored_after;  // both copies; none: both removed
  } cases[] = {
      {"200 with both tokens", Json::array({reply(200, R"({"access_token":"a1","refresh_token":"r9"})")}), {"r0"},
       RiraveSession{"u1", "o1", "a1", "r9"}, RiraveSession{"u1", "o1", "a1", "r9"}},
      {"200 with the access token only", Json::array({reply(200, R"({"access_token":"a1","expires_in":60})")}), {"r0"},
       RiraveSession{"u1", "o1", "a1", "r0"}, RiraveSession{"u1", "o1", "a1", "r0"}},
      {"200 with a null refresh token", Json::array({reply(200, R"({"access_token":"a1","refresh_token":null})")}),
       {"r0"}, RiraveSession{"u1", "o1", "a1", "r0"}, RiraveSession{"u1", "o1", "a1", "r0"}},
      {"200 that is not JSON", Json::array({reply(200, "<html>")}), {"r0"},
       std::unexpected("error decoding response body"), stored},
      {"401, another process rotated the token, then 200",
       Json::array({rotating(401), reply(200, R"({"access_token":"a2","refresh_token":"r2"})")}), {"r0", "r1"},
       RiraveSession{"u1", "o1", "a2", "r2"}, RiraveSession{"u1", "o1", "a2", "r2"}},
      {"401 twice", Json::array({rotating(401), reply(401)}), {"r0", "r1"}, std::unexpected(expired_text),
       std::nullopt},
      {"401 with the token unchanged", Json::array({reply(401)}), {"r0"}, std::unexpected(expired_text), std::nullopt},
      {"503", Json::array({reply(503, "down")}), {"r0"}, std::unexpected("session refresh failed: HTTP 503"), stored},
      {"302 is not followed", Json::array({reply(302)}), {"r0"}, std::unexpected("session refresh failed: HTTP 302"),
       stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(mirror_path);
    store_both(stored);
    // Each case gets a new service, so its request log starts empty. The service is stopped when
    // the iteration ends.
    IdentityService service(c.replies);
    EXPECT_EQ(refresh_against(service.url()), c.result);
    const auto requests = service.requests();
    // ASSERT stops the case before c.sent could be indexed past its end.
    ASSERT_EQ(requests.size(), c.sent.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i]["path"], "/v1/auth/refresh");
      EXPECT_EQ(requests[i]["content_type"], "application/json");
      // The request body is compared byte for byte, so its key and layout are fixed.
      EXPECT_EQ(requests[i]["body"], R"({"refresh_token":")" + c.sent[i] + R"("})");
    }
    if (c.stored_after) {
      EXPECT_EQ(entry(), compact(*c.stored_after));
      EXPECT_EQ(mirror(), pretty(*c.stored_after));
    } else {
      EXPECT_EQ(entry(), std::nullopt);
      EXPECT_EQ(mirror(), std::nullopt);
    }
  }
}

// The first request gets a 401 after 300 ms. While that request is out, the blocker closes the Get
// gate, so the re-read after the 401 hangs until the reader's 2000 ms budget runs out. The refresh
// then gives up with the expired message and logs the blocked read. It sends no retry and removes
// both copies.
TEST_F(RefreshTest, SecondReadPastItsBudgetSendsNoSecondRequest) {
  store_both({"u", "o", jwt_exp(kNow), "r0"});
  IdentityService service(Json::array({{{"status", 401}, {"delay_ms", 300}}, {{"status", 200}}}));
  std::thread blocker([&] {
    // The credential store stops answering while the first request is out.
    if (testing::wait_until([&] { return service.requests().size() == 1; })) fake_->close_gate(Op::Get);
  });
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(refresh_against(service.url()), ErrorIs("session expired \u2014 please sign in again"));
  blocker.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("login_keychain_read_blocked"));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_EQ(mirror(), std::nullopt);
  // Reopening the gate lets the detached read that is still blocked on Get return.
  fake_->open_gate(Op::Get);
}

// Every refresh here points at a closed port, so a success or the specific error shows that no
// request was attempted. First, with nothing stored, the call fails at once. Then a token valid
// for another 301 s is returned unchanged.
TEST_F(RefreshTest, NoRequestWhenNothingIsDueOrNothingStored) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_THAT(refresh_against(unreachable), ErrorIs("no stored session to refresh"));

  const RiraveSession fresh{"u", "o", jwt_exp(kNow + 301), "r"};
  store_both(fresh);
  EXPECT_THAT(refresh_against(unreachable), IsOkAndHolds(fresh));
}

TEST_F(RefreshTest, ConnectionRefusedIsTheSendErrorAndChangesNothing) {
  const RiraveSession stored{"u", "o", jwt_exp(kNow), "r"};
  store_both(stored);
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  // The send error names the full refresh URL: the configured base followed by /v1/auth/refresh.
  EXPECT_THAT(refresh_against(base), ErrorIs("error sending request for url (" + base + "/v1/auth/refresh)"));
  EXPECT_EQ(entry(), compact(stored));
  EXPECT_EQ(mirror(), pretty(stored));
}

// Every Set on the credential store fails. The refresh returns that store error and writes nothing
// to stderr, yet the mirror already holds the new tokens. Once Set works again, load copies the
// mirror's tokens into the entry.
TEST_F(RefreshTest, StoreRefusingTheNewTokensIsReportedAndTheMirrorStillKeepsThem) {
  store_both({"u", "o", jwt_exp(kNow), "r0"});
  fake_->fail_always(Op::Set, platform::no_storage_access("locked"));
  IdentityService service(Json::array({{{"status", 200}, {"body", R"({"access_token":"a1","refresh_token":"r1"})"}}}));
  ::testing::internal::CaptureStderr();
  const RiraveSession refreshed{"u", "o", "a1", "r1"};
  EXPECT_THAT(refresh_against(service.url()), ErrorIs("Couldn't access platform secure storage: locked"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mirror(), pretty(refreshed));
  // The next load takes the mirror's tokens over into the credential store.
  fake_->clear_failure(Op::Set);
  EXPECT_EQ(store_->load(), refreshed);
  EXPECT_EQ(entry(), compact(refreshed));
}

// The home folder is mounted read-only, so the mirror cannot be replaced and the write fails with
// error 30. Whether the refresh is called directly or run by the loop, the stored entry still gets
// r1. The load then returns r1 rather than the stale mirror's r0. A second refresh finds the fresh
// token and sends nothing, so the scripted 401 for a reused r0 is never reached.
TEST_F(RefreshTest, ACopyThatCannotBeReplacedFailsTheRefreshAndDoesNotWinTheNextLoad) {
  const std::string fresh = jwt_exp(kNow + 3600);
  const std::string copy_error = "could not write the engine session file: Read-only file system (os error 30)";
  struct Case {
    const char* name;
    bool loop;  // else the refresh command's own call
    std::string first;
  } cases[] = {
      {"refresh command", false, copy_error},
      {"refresh loop", true, "[tavrin] session refresh skipped: " + copy_error + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_both({"u", "o", jwt_exp(kNow), "r0"});
    // Refresh tokens rotate: once "r0" has been traded, the service refuses it.
    const Json rotated{{"access_token", fresh}, {"refresh_token", "r1"}};
    IdentityService service(Json::array({{{"status", 200}, {"body", rotated.dump()}}, {{"status", 401}}}));
    // The lambda builds its result as one string, which comes back as answer.text. answer.end
    // tells whether the read-only mount could be made at all.
    auto answer = testing::in_private_mount(home_.path(), testing::PrivateMount::ReadOnly, [&] {
      testing::ScopedEnv identity("QZ_IDENTITY_URL", service.url());
      RefreshServices services = services_;
      services.reader = std::make_shared<BudgetedSessionReader>(store_, detached_thread_runner(), 2000ms);
      std::string first;
      if (c.loop) {
        ::testing::internal::CaptureStderr();
        {
          // With an hour-long period only the first pass runs. The loop is destroyed at the end of
          // the block, before stderr is collected. If the wait times out, the prefix "no pass "
          // records it.
          auto loop = SessionRefreshLoop::start(services, std::chrono::hours(1));
          if (!testing::wait_until([&] { return loop->passes() == 1; })) first = "no pass ";
        }
        first += ::testing::internal::GetCapturedStderr();
      } else {
        auto refreshed = refresh_stored_session(load_auth_config(), services);
        first = refreshed ? "ok " + refreshed->refresh_token : refreshed.error();
      }
      const auto loaded = store_->load();
      auto second = refresh_stored_session(load_auth_config(), services);
      return first + " | load=" + (loaded ? loaded->refresh_token : "none") +
             " | second=" + (second ? "ok " + second->refresh_token : second.error());
    });
    if (answer.end == testing::ChildEnd::Refused)
      GTEST_SKIP() << "no mount namespace for a read-only folder here: " << answer.text;
    if (answer.end == testing::ChildEnd::Failed) {
      ADD_FAILURE() << answer.text;
      continue;
    }
    // The expected text combines three results: the first call's outcome, r1 from the load, and a
    // second refresh that succeeds with r1.
    EXPECT_EQ(answer.text, c.first + " | load=r1 | second=ok r1");
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

// flock holds an exclusive lock on the refresh lock file, and creates "held" only once the lock is
// taken. With a lock budget of 600 ms, the refresh waits that long, then goes ahead without the
// lock and still sends exactly one request.
TEST_F(RefreshTest, AnotherProcessHoldingTheLockDelaysUntilTheBudget) {
  store_both({"u", "o", jwt_exp(kNow), "r0"});
  const fs::path lock_path = home_ / "rirave_refresh.lock";
  auto holder = platform::ChildProcess::spawn(
      {"flock", {"-x", lock_path.string(), "-c", "touch '" + (home_ / "held").string() + "'; sleep 30"}, {}, {}, {}});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(home_ / "held"); }));  // the lock is held

  IdentityService service(Json::array({{{"status", 200}, {"body", R"({"access_token":"a1"})"}}}));
  services_.lock_budget = 600ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(refresh_against(service.url()), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(service.requests().size(), 1u);
  holder->kill();
  (void)holder->wait();
}

// acquire_refresh_lock creates missing parent folders and the lock file. A second call in the same
// process waits out its 200 ms budget and fails. After the first lock is released by reset(), the
// lock can be taken again.
TEST(RefreshLock, ExcludesASecondHolderInTheSameProcess) {
  testing::TempDir dir;
  const fs::path folder = dir / "nested" / "home";
  auto first = acquire_refresh_lock(folder, 1s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::exists(folder / "rirave_refresh.lock"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire_refresh_lock(folder, 200ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  first.reset();
  EXPECT_TRUE(acquire_refresh_lock(folder, 200ms).has_value());
  // A folder that cannot be made: no lock, at once.
  dir.write("file", "x");
  // The parent path is a regular file, so the folder cannot be made.
  EXPECT_FALSE(acquire_refresh_lock(dir / "file" / "home", 5s).has_value());
}

// The lock is taken in a child without root's rights over files, so a mode-000 lock file stops it as it stops the
// user it runs for.
TEST(RefreshLock, AnythingButARegularFileIsNoLockAndNothingIsCreatedThroughALink) {
  // Each kind of hostile file is placed at the lock path. Only Huge, a regular file, may serve as
  // a lock. Every other kind must give no lock within 2 s, and nothing may be created at
  // missing-target.
  for (const auto& hostile : testing::hostile_files()) {
    SCOPED_TRACE(hostile.name);
    testing::TempDir dir;
    make_hostile_file(hostile.kind, dir / "rirave_refresh.lock");
    const testing::ChildOutcome outcome = testing::in_forked_child([&] {
      // If the rights cannot be dropped, the child answers "rights kept", which fails the
      // expectation below.
      if (!testing::drop_file_rights()) return std::string("rights kept");
      const auto started = std::chrono::steady_clock::now();
      const auto lock = acquire_refresh_lock(dir.path(), 200ms);
      // Timing the call makes a kind that blocks, instead of failing, show up as ", after 2 s".
      const bool quick = std::chrono::steady_clock::now() - started < 2s;
      return std::string(lock ? "lock" : "no lock") + (quick ? "" : ", after 2 s");
    });
    // A regular file is a lock whatever its size (its content is never read). One its owner may not open, as a
    // mode-000 file, is none: the refresh goes on without it, as it does when the lock stays taken.
    EXPECT_EQ(outcome.end, testing::ChildEnd::Answered) << outcome.text;
    EXPECT_EQ(outcome.text, hostile.kind == testing::HostileFile::Huge ? "lock" : "no lock");
    // symlink_status does not follow links, so this checks that no entry of any kind, not even a
    // link, exists at missing-target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "missing-target")));
  }
}

// The loop tests reuse RefreshTest's store, services and helpers.
class RefreshLoopTest : public RefreshTest {};

// A pass that throws, or that meets a FIFO or a link to /dev/zero as the mirror, logs its cause
// and skips. The loop must still reach a second pass within 5 s.
TEST_F(RefreshLoopTest, APassThatThrowsOrMeetsAHostileCopyDoesNotEndTheLoop) {
  struct Case {
    const char* name;
    bool throwing;
    std::optional<testing::HostileFile> copy;
    const char* line;
  } cases[] = {
      {"store throws", true, std::nullopt, "[tavrin] session refresh skipped: store crashed\n"},
      {"copy is a FIFO", false, testing::HostileFile::Fifo, "[tavrin] engine session file unreadable: "},
      {"copy links to /dev/zero", false, testing::HostileFile::LinkToDevZero,
       "[tavrin] engine session file unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path copy = home / "rirave_session.json";
    if (c.copy) make_hostile_file(*c.copy, copy);
    RefreshServices services = services_;
    std::shared_ptr<platform::CredentialStore> credentials = fake_;
    if (c.throwing) credentials = std::make_shared<testing::ThrowingCredentialStore>();
    // Each case gets its own home folder, so one case's hostile copy never reaches another.
    services.store = std::make_shared<const SessionStore>(credentials, [dir = home.path()] { return dir; });
    ::testing::internal::CaptureStderr();
    auto loop = SessionRefreshLoop::start(services, 20ms);
    const bool went_on = testing::wait_until([&] { return loop->passes() >= 2; }, 5s);
    if (!went_on) {
      // Let a pass stuck on the FIFO go, so the loop can be stopped.
      const int writer = ::open(copy.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    // Stopping the loop before reading the log keeps its last lines in the captured text.
    loop.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(went_on);
    EXPECT_THAT(log, ::testing::StartsWith(c.line));
  }
}

// Each case runs one pass with an hour-long period. Nothing stored logs nothing. A token that is
// still valid, or a 200 reply, logs that the session was refreshed. A 503 logs the skipped refresh
// with the HTTP status.
TEST_F(RefreshLoopTest, EachPassLogsItsOutcome) {
  struct Case {
    const char* name;
    std::optional<RiraveSession> stored;
    Json replies;
    std::string log;
  } cases[] = {
      {"nothing stored", std::nullopt, Json::array(), ""},
      {"token still valid", RiraveSession{"u", "o", jwt_exp(kNow + 3600), "r"}, Json::array(),
       "[tavrin] rirave session refreshed\n"},
      {"refreshed", RiraveSession{"u", "o", jwt_exp(kNow), "r"},
       Json::array({{{"status", 200}, {"body", R"({"access_token":"a1"})"}}}), "[tavrin] rirave session refreshed\n"},
      {"refused", RiraveSession{"u", "o", jwt_exp(kNow), "r"}, Json::array({{{"status", 503}}}),
       "[tavrin] session refresh skipped: session refresh failed: HTTP 503\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->clear();
    if (c.stored) store_both(*c.stored);
    IdentityService service(c.replies);
    testing::ScopedEnv identity("QZ_IDENTITY_URL", service.url());
    ::testing::internal::CaptureStderr();
    {
      auto loop = SessionRefreshLoop::start(services_, std::chrono::hours(1));
      ASSERT_TRUE(testing::wait_until([&] { return loop->passes() == 1; }));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
  }
}

// The period is 300 ms. After the first pass, QZ_IDENTITY_URL is pointed at a closed port, yet the
// second pass still reaches the service with r1. So the loop keeps the configuration it started
// with, and the entry ends as a2 and r2.
TEST_F(RefreshLoopTest, PassesRepeatAfterThePeriodWithTheConfigurationOfTheStart) {
  store_both({"u", "o", jwt_exp(kNow), "r0"});
  IdentityService service(Json::array({{{"status", 200}, {"body", R"({"access_token":"a1","refresh_token":"r1"})"}},
                                       {{"status", 200}, {"body", R"({"access_token":"a2","refresh_token":"r2"})"}}}));
  // Holding the ScopedEnv in an optional lets emplace restore the variable and set it again
  // without leaving the scope.
  std::optional<testing::ScopedEnv> identity(std::in_place, "QZ_IDENTITY_URL", service.url());
  ::testing::internal::CaptureStderr();
  auto loop = SessionRefreshLoop::start(services_, 300ms);
  ASSERT_TRUE(testing::wait_until([&] { return loop->passes() >= 1; }));
  // "a1" is no readable token, so the next pass refreshes again, at the address the loop started with.
  identity.emplace("QZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_TRUE(testing::wait_until([&] { return loop->passes() >= 2; }));
  loop.reset();
  ::testing::internal::GetCapturedStderr();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], R"({"refresh_token":"r1"})");
  EXPECT_EQ(entry(), compact({"u", "o", "a2", "r2"}));
}

}  // namespace
}  // namespace tavrin::auth
