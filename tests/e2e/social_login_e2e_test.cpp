// Sign-in from end to end on loopback: the identity provider over HTTPS with a certificate of a CA made here,
// the identity service over HTTP, a browser stand-in first in PATH as "xdg-open", the real keyring of the test
// session and a temporary data home. The login ports are fixed, so these tests hold the fixed-port lock.
#include "auth/social_login.h"

#include "auth/oauth_callback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "platform/browser.h"
#include "platform/child_process.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tavrin::testing::read_text;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;
using tavrin::testing::TestCa;

// Polls every 10 ms and returns false once the limit has passed with no file.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stand-in process, ended when the test ends.
struct StandIn {
  // Empty when the spawn failed, so the destructor signals only a process that exists.
  std::optional<platform::ChildProcess> child;
  int port = 0;
  ~StandIn() {
    if (child) {
      ::kill(child->pid(), SIGTERM);
      (void)child->wait();
    }
  }
};

// Each line is one JSON object. A malformed line makes Json::parse throw.
std::vector<Json> requests_of(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Builds the S256 form: SHA-256, then base64url without padding. A 32-byte digest gives 43
// characters, which is what the URL regex expects; out has room for those 43 and the terminator.
std::string base64url_sha256(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// The defaults apply to any field a case leaves out, so {"error_redirect"} changes only the
// provider's mode.
struct Modes {
  std::string provider = "normal";
  std::string service = "normal";
  std::string browser = "follow";
};

// A function-local static, so one CA is made per test process and shared by every world.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

// One sign-in's surroundings: both stand-ins in the given modes, the browser stand-in first in PATH, the
// variables that point sign-in at them, and the session store on the test keyring over a fresh data home.
class SignInWorld {
 public:
  explicit SignInWorld(const Modes& modes) {
    fs::create_directories(records_ / "browser");
    fs::create_directories(bin_);
    fs::create_directories(data_home_);
    fs::create_symlink(FAKE_BROWSER_PATH, bin_ / "xdg-open");
    // The store is cleared first, so a session left from an earlier run cannot satisfy
    // stored_password.
    sessions_.emplace(platform::system_credential_store(), [home = data_home_] { return home; });
    EXPECT_THAT(sessions_->clear(), IsOk());
    const TestCa& ca = test_ca();
    // The provider also gets the CA's certificate and key for its HTTPS listener. args[0] names
    // the port file that start() waits for.
    start(provider_, {"provider", records_.string(), ca.cert.string(), ca.key.string()}, modes.provider);
    start(service_, {"service", records_.string()}, modes.service);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QZ_AUTH0_DOMAIN", "127.0.0.1:" + std::to_string(provider_.port)},
        {"QZ_AUTH0_CLIENT_ID", "testclient"},
        {"QZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(service_.port)},
        {"SSL_CERT_FILE", ca.ca.string()},
        {"PATH", bin_.string() + ":" + std::getenv("PATH")},
        {"FAKE_BROWSER_RECORD", (records_ / "browser").string()},
        {"FAKE_BROWSER_MODE", modes.browser},
    };
    // Each ScopedEnv puts its variable back when destroyed.
    for (const auto& [name, value] : env) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  ~SignInWorld() {
    // The browser's forked child ends on its own; one that still runs (a launcher that stays) is ended here,
    // after checking that the pid still names the browser stand-in.
    if (const fs::path pid = records_ / "browser" / "pid"; fs::exists(pid)) {
      const std::string n = read_text(pid);
      std::error_code ec;
      // read_symlink with an error code returns an empty path on failure, which never matches. The
      // check keeps a reused pid of another program from being killed.
      if (fs::read_symlink("/proc/" + n + "/exe", ec) == fs::canonical(FAKE_BROWSER_PATH)) ::kill(std::stoi(n), SIGKILL);
    }
    (void)sessions_->clear();
    // Variables are put back in the reverse order of setting.
    while (!env_.empty()) env_.pop_back();
  }

  int provider_port() const { return provider_.port; }

  Result<std::string> sign_in(std::optional<std::string> connection, std::optional<std::string> hint,
                              std::chrono::milliseconds deadline = kLoginDeadline) {
    SocialLoginServices services;
    services.http = &http::default_client();
    services.sessions = &*sessions_;
    // launch_browser is given kLauncherGrace, so a launcher that stays in the foreground does not
    // hold up sign-in.
    services.open_browser = [](const std::string& url) { return platform::launch_browser(url, kLauncherGrace); };
    // The default is kLoginDeadline. Tests that expect no redirect pass a shorter one so they end
    // quickly.
    services.deadline = deadline;
    return begin_social_login(services, connection, hint);
  }

  bool browser_started() const { return fs::exists(records_ / "browser" / "url"); }
  // What the browser recorded; waits for it to finish first, except for the URL, which it records at once.
  std::string browser_record(const std::string& name) const {
    // Waits up to 10 s for "done". The placeholder text makes a failed comparison show why.
    if (name != "url" && !wait_for_file(records_ / "browser" / "done")) return "<browser did not finish>";
    const fs::path path = records_ / "browser" / name;
    return fs::exists(path) ? read_text(path) : "";
  }
  std::vector<Json> provider_requests() const { return requests_of(records_ / "provider.requests"); }
  std::vector<Json> service_requests() const { return requests_of(records_ / "service.requests"); }
  // Reads the system store directly rather than through sessions_, so it checks what the keyring
  // itself holds.
  std::optional<std::string> stored_password() const {
    auto got = platform::system_credential_store()->get_password(kSessionService, kSessionAccount);
    if (!got) return std::nullopt;
    return *got;
  }
  fs::path mirror() const { return data_home_ / std::string(kSessionMirrorFile); }

 private:
  void start(StandIn& standin, std::vector<std::string> args, const std::string& mode) {
    auto child = platform::ChildProcess::spawn(
        {IDENTITY_STANDIN_PATH, args, {{"IDENTITY_STANDIN_MODE", mode}}, std::nullopt, platform::StdinMode::Null});
    ASSERT_TRUE(child) << child.error();
    standin.child.emplace(std::move(*child));
    const fs::path port_file = records_ / (args[0] + ".port");
    ASSERT_TRUE(wait_for_file(port_file)) << args[0] << " did not listen";
    standin.port = std::stoi(read_text(port_file));
  }

  TempDir scratch_;
  // Members are built in declaration order, so scratch_ exists before these paths are made from
  // it.
  fs::path records_ = scratch_.path() / "records";
  fs::path bin_ = scratch_.path() / "bin";
  fs::path data_home_ = scratch_.path() / "data";
  std::optional<SessionStore> sessions_;
  StandIn provider_, service_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST(SocialLoginE2e, SignsInThroughTheBrowserAndStoresTheSession) {
  SignInWorld world({});
  auto reply = world.sign_in("email", "a@b.co");
  ASSERT_THAT(reply, IsOk());

  // The browser got the authorize URL with every parameter in its place.
  const std::string url = world.browser_record("url");
  // The redirect goes to port 8902, the first login port. Challenge and state are 43 characters
  // each, and the hint's '@' is sent as %40.
  static const std::regex kUrl(
      R"(https://127\.0\.0\.1:(\d+)/authorize\?response_type=code&client_id=testclient)"
      R"(&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A8902%2Fcallback&scope=openid%20profile%20email%20offline_access)"
      R"(&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&state=([A-Za-z0-9_-]{43}))"
      R"(&connection=email&login_hint=a%40b\.co)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, kUrl)) << url;
  EXPECT_EQ(std::stoi(m[1].str()), world.provider_port());
  const std::string challenge = m[2].str();
  // State and challenge are made separately, so the two must differ.
  EXPECT_NE(challenge, m[3].str());
  // Compares the whole reply byte for byte. Content-Length 167 must equal the length of
  // callback_page(true).
  EXPECT_EQ(world.browser_record("page"), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 167\r\n"
            "Connection: close\r\n\r\n" + callback_page(true));
  EXPECT_NE(world.browser_record("page").find("Signed in to Tavrin"), std::string::npos);

  // The provider saw the authorize page and then the code exchange with the verifier behind the challenge.
  const auto provider = world.provider_requests();
  // Two requests: the authorize page first, then the code exchange.
  ASSERT_EQ(provider.size(), 2u);
  EXPECT_EQ(provider[1]["method"], "POST");
  EXPECT_EQ(provider[1]["target"], "/oauth/token");
  EXPECT_EQ(provider[1]["content_type"], "application/x-www-form-urlencoded");
  static const std::regex kForm(
      R"(grant_type=authorization_code&client_id=testclient&code=CODE)"
      R"(&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A8902%2Fcallback&code_verifier=([A-Za-z0-9_-]{43}))");
  const std::string form = provider[1]["body"];
  ASSERT_TRUE(std::regex_match(form, m, kForm)) << form;
  // Hashing the verifier sent in the exchange must give back the challenge from the URL.
  EXPECT_EQ(base64url_sha256(m[1].str()), challenge);

  // The identity service got the ID token.
  const auto service = world.service_requests();
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["target"], "/v1/auth/federated");
  EXPECT_EQ(service[0]["content_type"], "application/json");
  EXPECT_EQ(service[0]["body"], R"({"id_token":"IDTOKEN-1"})");

  // The reply is the compact session, and both copies hold it.
  const std::string compact =
      R"({"user_id":"user-1","org_id":"org-1","access_token":"eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln",)"
      R"("refresh_token":"refresh-1"})";
  EXPECT_EQ(*reply, compact);
  EXPECT_EQ(world.stored_password(), compact);
  ASSERT_TRUE(fs::exists(world.mirror()));
  EXPECT_EQ(Json::parse(read_text(world.mirror())), Json::parse(compact));
  // Masked with perms::all so only the mode bits are compared: 0600.
  EXPECT_EQ(fs::status(world.mirror()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SocialLoginE2e, EndsEachFailureWithItsTextAndStoresNothing) {
  enum class Page { None, Success, Failure };
  struct Case {
    std::string name;
    Modes modes;
    int ports_held = 0;
    std::chrono::milliseconds deadline = kLoginDeadline;
    std::string error;
    Page page = Page::None;
    size_t token_requests = 0;
    size_t federated_requests = 0;
  };
  // The message names the three ports the busy case holds.
  const std::string busy = "all login ports busy [8902, 8903, 8904] \u2014 close other Tavrin windows and retry";
  // The expected error is whatever platform::too_long reports for a password above the store's
  // UTF-16 size limit.
  const std::string too_long = platform::too_long(platform::kPasswordAttribute, platform::kMaxPasswordUtf16Bytes).text;
  // Each case gives the error text, which page the browser must show, and how many token and
  // federated requests are allowed. "no redirect" shortens the deadline to 1.5 s, but the expected
  // text stays the fixed one.
  const std::vector<Case> cases = {
      {"all ports busy", {}, 3, kLoginDeadline, busy},
      {"launcher fails", {"normal", "normal", "fail"}, 0, kLoginDeadline,
       "could not open browser: xdg-open exited with status 4"},
      {"no redirect", {"normal", "normal", "ignore"}, 0, 1500ms, "login timed out (no redirect within 5 minutes)"},
      {"provider redirects with an error", {"error_redirect"}, 0, kLoginDeadline, "malformed OAuth callback",
       Page::Failure},
      {"wrong state", {"wrong_state"}, 0, kLoginDeadline, "state mismatch on OAuth callback", Page::Failure},
      {"token endpoint 403", {"token_403"}, 0, kLoginDeadline, "token exchange failed: HTTP 403 Forbidden",
       Page::Success, 1},
      {"token reply without id_token", {"no_id_token"}, 0, kLoginDeadline, "error decoding response body",
       Page::Success, 1},
      {"expires_in as a string", {"expires_string"}, 0, kLoginDeadline, "error decoding response body", Page::Success,
       1},
      {"federated 401", {"normal", "federated_401"}, 0, kLoginDeadline,
       "federated login failed: HTTP 401 Unauthorized", Page::Success, 1, 1},
      {"keyring refuses the session", {"normal", "oversize_session"}, 0, kLoginDeadline, too_long, Page::Success, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInWorld world(c.modes);
    std::vector<platform::TcpListener> held;
    // Holds the first ports_held login ports. value() throws if a bind fails; with 3 held, every
    // login port is busy.
    for (int i = 0; i < c.ports_held; ++i) held.push_back(platform::TcpListener::bind_loopback(kLoginPorts[i]).value());

    EXPECT_THAT(world.sign_in("google-oauth2", std::nullopt, c.deadline), ErrorIs(c.error));

    // The browser starts only when some login port was free.
    EXPECT_EQ(world.browser_started(), c.ports_held < 3);
    if (c.page != Page::None) {
      const std::string page = world.browser_record("page");
      EXPECT_NE(page.find(c.page == Page::Success ? "Signed in to Tavrin" : "Login failed"), std::string::npos)
          << page;
    }
    size_t token_requests = 0;
    // Each comparison adds 1 when true and 0 when false.
    for (const auto& r : world.provider_requests()) token_requests += r["target"] == "/oauth/token";
    EXPECT_EQ(token_requests, c.token_requests);
    EXPECT_EQ(world.service_requests().size(), c.federated_requests);
    // After each failure, neither the keyring nor the mirror file may hold a session.
    EXPECT_EQ(world.stored_password(), std::nullopt);
    EXPECT_FALSE(fs::exists(world.mirror()));
  }
}

TEST(SocialLoginE2e, TakesTheNextFreePort) {
  for (int held_count : {1, 2}) {
    SCOPED_TRACE(held_count);
    std::vector<platform::TcpListener> held;
    // held is declared inside the loop, so its ports are freed before the next count. Example: one
    // held port means the listener takes kLoginPorts[1].
    for (int i = 0; i < held_count; ++i) held.push_back(platform::TcpListener::bind_loopback(kLoginPorts[i]).value());
    auto listener = bind_login_listener();
    ASSERT_THAT(listener, IsOk());
    EXPECT_EQ(listener->port(), kLoginPorts[held_count]);
  }
}

TEST(SocialLoginE2e, SignsInPastABusyPortAndTheBrowsersOtherRequests) {
  // The noisy browser also asks for other paths. Its favicon request must get a 404 while sign-in
  // still succeeds.
  SignInWorld world({.browser = "noisy"});
  // Holding the first login port moves the redirect to 8903.
  auto held = platform::TcpListener::bind_loopback(kLoginPorts[0]);
  ASSERT_THAT(held, IsOk());
  ASSERT_THAT(world.sign_in("apple", std::nullopt), IsOk());
  const std::string url = world.browser_record("url");
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A8903%2Fcallback&"), std::string::npos) << url;
  EXPECT_TRUE(url.ends_with("&connection=apple")) << url;
  EXPECT_TRUE(world.browser_record("favicon").starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_NE(world.browser_record("page").find("Signed in to Tavrin"), std::string::npos);
  EXPECT_TRUE(world.stored_password().has_value());
}

TEST(SocialLoginE2e, ALauncherThatStaysInTheForegroundDoesNotHoldUpTheSignIn) {
  SignInWorld world({.browser = "foreground"});
  const auto began = std::chrono::steady_clock::now();
  // A 6 s deadline. Finishing in under 6 s shows the launcher that stays running did not hold up
  // the sign-in.
  ASSERT_THAT(world.sign_in(std::nullopt, std::nullopt, 6s), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  const std::string url = world.browser_record("url");
  // With neither a connection nor a hint, the URL carries neither parameter.
  EXPECT_EQ(url.find("&connection="), std::string::npos);
  EXPECT_EQ(url.find("&login_hint="), std::string::npos);
}

}  // namespace
}  // namespace tavrin::auth
