// A new user's first launch from end to end: the real windowed shell on an X display of its own (no other test's
// window can cover it or take its input), the session's keyring, the identity provider over HTTPS and the identity
// service, the browser stand-in as xdg-open, and the model server and engine stand-ins. The test uses the window as
// a person would, with X input (xdotool), and knows which screen shows from what the stand-ins were asked and from
// the colours in a screenshot of the window. The stand-ins hold their answers at chosen points, so the passing
// screens stay up until they are captured. Every screen is saved under first_run_screens/ in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "e2e/private_display.h"
#include "e2e/shell_fixture.h"
#include "platform/child_process.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/screenshot.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The page's colours (dist/style.css) and the engine page's background.
constexpr uint32_t kBackground = 0x0a1220;
constexpr uint32_t kCard = 0x0f1a2e;
constexpr uint32_t kAccent = 0x5aa2ff;     // buttons, the progress bar's fill
constexpr uint32_t kWell = 0x0a1526;       // the e-mail field, the progress bar's track
constexpr uint32_t kGoogleButton = 0xffffff;
constexpr uint32_t kAppleButton = 0x000000;
constexpr uint32_t kEnginePage = 0xf4efe6;

const std::string kRequiredModel = "llama3.2:3b";
const std::string kEmail = "first.run@example.com";

// Every catalog model but the required one: the required gate shows, and once it is pulled every tier's
// recommended set is complete, so the page hands over without the optional-models screen.
const std::string kInstalledAtStart =
    "nomic-embed-text,phi3:mini,granite4.1:8b,gemma4:e4b,qwen2.5:7b,qwen2.5-coder:7b,mistral-nemo:12b,phi4:14b,"
    "qwen2.5:32b,granite4.1:30b";

std::string run_text(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// What a screen must look like, told by the shares of the page's colours in the window.
struct Look {
  std::string name;
  std::function<bool(const ScreenStats&)> matches;
};

// Not one flat colour: text and shapes drawn (the sparsest screen, a spinner and two lines, leaves 0.998 of the
// window to the background).
bool rendered(const ScreenStats& s) { return s.distinct_colours > 20 && s.majority_share < 0.9995; }

// The progress bar's filled share: in the middle row of its track, the fill's pixels against fill and track.
std::optional<double> bar_fill(const ScreenStats& s) {
  const auto track = s.rows_of(kWell, 100);
  if (!track) return std::nullopt;
  const uint32_t y = track->centre_y();
  size_t filled = 0, empty = 0;
  for (uint32_t x = 0; x < s.width; ++x) {
    const uint32_t pixel = s.pixels[static_cast<size_t>(y) * s.width + x];
    filled += pixel == kAccent;
    empty += pixel == kWell;
  }
  if (filled + empty == 0) return std::nullopt;
  return static_cast<double>(filled) / static_cast<double>(filled + empty);
}

// The sign-in screen: a card with the Apple (black), Google (white) buttons and the e-mail field.
const Look kSignIn{"sign-in", [](const ScreenStats& s) {
                     return rendered(s) && s.share_of(kCard) > 0.02 && s.share_of(kGoogleButton) > 0.003 &&
                            s.share_of(kAppleButton) > 0.003 && s.share_of(kWell) > 0.003;
                   }};
// A spinner and a line of text on the background, no card: the model check, and the hand-over.
const Look kSpinner{"spinner", [](const ScreenStats& s) {
                      return rendered(s) && s.share_of(kBackground) > 0.95 && s.share_of(kCard) < 0.0005 &&
                             s.share_of(kAccent) > 0 && s.share_of(kGoogleButton) < 0.0005;
                    }};
// The required gate: a card and the big download button, no field and no bar.
const Look kGate{"required gate", [](const ScreenStats& s) {
                   return rendered(s) && s.share_of(kCard) > 0.015 && s.share_of(kAccent) > 0.004 &&
                          s.share_of(kWell) < 0.0002 && s.share_of(kGoogleButton) < 0.0005;
                 }};
// The download: a card with the bar, filled to the 45 % the pull reported (the fill's transition over), and no
// button.
const Look kProgress{"download progress at 45 %", [](const ScreenStats& s) {
                       const auto fill = bar_fill(s);
                       return rendered(s) && s.share_of(kCard) > 0.015 && s.share_of(kAccent) < 0.003 && fill &&
                              *fill > 0.42 && *fill < 0.48;
                     }};
// The engine's page.
const Look kEngine{"engine page", [](const ScreenStats& s) {
                     return rendered(s) && s.share_of(kEnginePage) > 0.5 && s.share_of(kBackground) < 0.001;
                   }};

// The identity provider (HTTPS) or the identity service, on a port of its own choice.
class IdentityStandIn {
 public:
  IdentityStandIn(std::vector<std::string> args) {
    auto child = platform::ChildProcess::spawn({IDENTITY_STANDIN_PATH, args, {}, std::nullopt, platform::StdinMode::Null});
    if (!child) return;
    child_.emplace(std::move(*child));
    const std::string port = await_file(fs::path(args[1]) / (args[0] + ".port"));
    if (!port.empty()) port_ = std::stoi(port);
  }
  ~IdentityStandIn() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
  }
  int port() const { return port_; }

 private:
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
};

// The shell's environment: as on most machines, or as on a managed machine whose proxy variables name a proxy
// that cannot be reached. The shell's own services are all on loopback, so the run must not differ.
struct Network {
  const char* name;
  bool proxy_variables;
};

class FirstRunE2E : public ShellFixture, public ::testing::WithParamInterface<Network> {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    clear_session();
    fs::create_directories(record_dir() / "browser");
    fs::create_directories(root() / "bin");
    fs::create_symlink(FAKE_BROWSER_PATH, root() / "bin" / "xdg-open");
    fs::remove_all(screens());
    fs::create_directories(screens());
  }
  void TearDown() override {
    ShellFixture::TearDown();
    clear_session();
  }

  // The test session's keyring holds no session before and after the test.
  static void clear_session() {
    // secret-tool exits 1 when there was nothing to clear.
    if (std::system("secret-tool clear service com.pellisk.tavrin account rirave-session") < 0)
      ADD_FAILURE() << "secret-tool could not be run";
  }
  static std::string stored_session() {
    return run_text("secret-tool lookup service com.pellisk.tavrin account rirave-session 2>/dev/null");
  }

  fs::path root() const { return home().parent_path(); }
  // A stand-in's hold or refusal file (see tests/standins/standin.cpp).
  fs::path control(const std::string& name) const { return record_dir() / name; }
  void place(const std::string& name) const { std::ofstream(control(name)) << ""; }
  void lift(const std::string& name) const { fs::remove(control(name)); }
  std::vector<std::string> requests_of(const std::string& role) const { return lines_of(record_dir() / (role + ".requests")); }

  // The shell's window, once it is mapped.
  std::optional<unsigned long> find_window() const {
    std::istringstream ids(run_text("xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null"));
    unsigned long id = 0;
    if (ids >> id) return id;
    return std::nullopt;
  }

  // Captures the window until it shows `look` (or the time is up), saves that capture as `file` and reports
  // whether it matched.
  ::testing::AssertionResult capture(unsigned long window, const Look& look, const std::string& file,
                                     std::chrono::seconds limit = 30s) {
    std::optional<ScreenStats> last;
    const bool seen = wait_until(
        [&] {
          last = screenshot_stats(screens() / file, window);
          return last && look.matches(*last);
        },
        limit);
    last_screen_ = last;
    if (seen) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the window never showed the " << look.name << " screen";
    if (!last) return failure << " (no capture); windows: " << run_text("xdotool search --name Tavrin 2>&1") << "; shell log:\n" << log_of();
    for (uint32_t colour : {kBackground, kCard, kAccent, kWell, kGoogleButton, kAppleButton, kEnginePage})
      failure << "; share of " << std::hex << colour << std::dec << " " << last->share_of(colour);
    if (auto fill = bar_fill(*last)) failure << "; bar filled " << *fill;
    return failure << "; colours " << last->distinct_colours << ", majority " << last->majority_share
                   << "; shell log:\n"
                   << log_of();
  }

  // X input to the window, as a user's: the pointer to a point of it and a click, keys, text.
  void xdotool(const std::string& args) const {
    const std::string command = "xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void click(unsigned long window, uint32_t x, uint32_t y) const {
    xdotool("windowfocus --sync " + std::to_string(window));
    xdotool("mousemove --sync --window " + std::to_string(window) + " " + std::to_string(x) + " " +
            std::to_string(y) + " click 1");
  }

  static fs::path screens() { return fs::path(TAVRIN_SCREENSHOT_DIR) / GetParam().name; }
  std::optional<ScreenStats> last_screen_;
};

TEST_P(FirstRunE2E, NewUserSignsInDownloadsTheRequiredModelAndLandsOnTheEngine) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server could be started";
  ScopedEnv on_display("DISPLAY", display.name());  // for xdotool and xwd
  static TestCa ca;
  IdentityStandIn provider({"provider", record_dir().string(), ca.cert.string(), ca.key.string()});
  IdentityStandIn service({"service", record_dir().string()});
  ASSERT_GT(provider.port(), 0);
  ASSERT_GT(service.port(), 0);
  const fs::path pulls = record_dir() / "pulls.json";
  // The required model's pull reports 45 % and then waits for the test (see the hold below) before it ends.
  std::ofstream(pulls) << Json{{kRequiredModel,
                                {{"pieces",
                                  {R"({"status":"pulling manifest"})"
                                   "\n",
                                   R"({"status":"pulling dde5aa3fc5ff","digest":"sha256:dde5aa3fc5ff","total":2000,"completed":900})"
                                   "\n"}},
                                 {"closing",
                                  {R"({"status":"pulling dde5aa3fc5ff","digest":"sha256:dde5aa3fc5ff","total":2000,"completed":2000})"
                                   "\n",
                                   R"({"status":"verifying sha256 digest"})"
                                   "\n",
                                   R"({"status":"success"})"
                                   "\n"}}}}}
                                .dump();

  // The shell's own start-up model check pulls the warm set of the host's tier, which on the smallest tier holds
  // the required model: that background pull is refused (as by a network hiccup), so the gate shows on every host.
  place("ollama.refuse_api_pull");
  std::map<std::string, std::string> env = {{"DISPLAY", display.name()},
                                            {"PATH", (root() / "bin").string() + ":" + std::getenv("PATH")},
                                            {"QZ_AUTH0_DOMAIN", "127.0.0.1:" + std::to_string(provider.port())},
                                            {"QZ_AUTH0_CLIENT_ID", "testclient"},
                                            {"QZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(service.port())},
                                            {"SSL_CERT_FILE", ca.ca.string()},
                                            {"FAKE_BROWSER_RECORD", (record_dir() / "browser").string()},
                                            {"FAKE_BROWSER_MODE", "follow"},
                                            {"STANDIN_MODELS", kInstalledAtStart},
                                            {"STANDIN_PULL_SCRIPT", pulls.string()},
                                            {"STANDIN_PAGE", TAVRIN_TEST_PAGES "/cabrane_home.html"}};
  if (GetParam().proxy_variables) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
      env[name] = nowhere;
  }
  const pid_t shell = start_shell(env);

  // 1. No session: the sign-in screen. The start-up model check has ended, with nothing to pull or refused.
  std::optional<unsigned long> window;
  ASSERT_TRUE(wait_until([&] { return (window = find_window()).has_value(); }, 60s)) << log_of();
  ASSERT_TRUE(capture(*window, kSignIn, "1-sign-in.xwd", 60s));
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = log_of();
        return log.find("[tavrin] models: converged") != std::string::npos ||
               log.find("[tavrin] models: pull failed") != std::string::npos;
      },
      30s))
      << "the start-up model check did not end: " << log_of();
  lift("ollama.refuse_api_pull");
  EXPECT_FALSE(fs::exists(record_dir() / "provider.requests"));
  EXPECT_FALSE(fs::exists(record_dir() / "ollama.pulls"));

  // 2. E-mail sign-in: a click into the field, the address, Enter. The model server's listing is held, so the
  // model check that follows the sign-in stays on screen.
  const size_t listings_before = count_of(requests_of("ollama"), "GET /api/tags");
  place("ollama.hold_api_tags");
  const auto field = last_screen_->rows_of(kWell, 200);
  ASSERT_TRUE(field) << "no e-mail field on the sign-in screen";
  click(*window, field->centre_x(), field->centre_y());
  xdotool("type --delay 30 '" + kEmail + "'");
  xdotool("key Return");

  ASSERT_TRUE(wait_until([&] { return count_of(requests_of("ollama"), "GET /api/tags") > listings_before; }, 60s))
      << "the page never asked for the models after the sign-in; shell log:\n"
      << log_of();
  ASSERT_TRUE(capture(*window, kSpinner, "2-model-check.xwd"));
  // The browser got the e-mail sign-in link, the provider the authorize request and the code exchange, the
  // identity service the ID token; the session is in the keyring.
  const std::string url = read_text(record_dir() / "browser" / "url");
  EXPECT_TRUE(url.ends_with("&connection=email&login_hint=first.run%40example.com")) << url;
  const auto provider_seen = requests_of("provider");
  ASSERT_EQ(provider_seen.size(), 2u);
  EXPECT_EQ(Json::parse(provider_seen[0])["target"].get<std::string>().substr(0, 11), "/authorize?");
  EXPECT_EQ(Json::parse(provider_seen[1])["target"], "/oauth/token");
  const auto service_seen = requests_of("service");
  ASSERT_EQ(service_seen.size(), 1u);
  EXPECT_EQ(Json::parse(service_seen[0])["target"], "/v1/auth/federated");
  const std::string session = stored_session();
  EXPECT_NE(session.find(R"("user_id":"user-1")"), std::string::npos) << session;

  // 3. The required gate: the model is missing, so the download screen for it.
  place("ollama.hold_api_pull");
  lift("ollama.hold_api_tags");
  ASSERT_TRUE(capture(*window, kGate, "3-required-gate.xwd"));
  EXPECT_FALSE(fs::exists(record_dir() / "ollama.pulls")) << "a pull began before the click";

  // 4. The download button: the pull of the required model, its progress on screen while the pull is held.
  const size_t pulls_before = count_of(requests_of("ollama"), "POST /api/pull");  // the refused background pull
  const auto button = last_screen_->rows_of(kAccent, 200);
  ASSERT_TRUE(button) << "no download button on the gate";
  click(*window, button->centre_x(), button->centre_y());
  ASSERT_TRUE(wait_until([&] { return count_of(requests_of("ollama"), "POST /api/pull") > pulls_before; }, 30s))
      << log_of();
  ASSERT_TRUE(capture(*window, kProgress, "4-download.xwd"));
  EXPECT_EQ(lines_of(record_dir() / "ollama.pulls"), std::vector<std::string>{kRequiredModel});

  // 5. The pull ends, the model is listed, the page saves `models_ready` and hands the window over: the engine's
  // "/" is asked for and held, so the hand-over screen stays.
  // (The stack's start asked for "/" too: that is how it saw the engine up.)
  const size_t engine_pages_before = count_of(requests_of("engine"), "GET /");
  place("engine.hold_");
  lift("ollama.hold_api_pull");
  ASSERT_TRUE(wait_until([&] { return count_of(requests_of("engine"), "GET /") > engine_pages_before; }, 60s))
      << "no hand-over; shell log:\n"
      << log_of();
  ASSERT_TRUE(capture(*window, kSpinner, "5-hand-over.xwd"));
  const fs::path settings_file = xdg_data_home() / "com.pellisk.tavrin.cabrane" / "tavrin.settings.json";
  ASSERT_TRUE(fs::exists(settings_file));
  EXPECT_EQ(Json::parse(read_text(settings_file))["settings"]["models_ready"], true);
  // After the pull the page asked the server again, and nothing was pulled twice.
  const auto ollama_seen = requests_of("ollama");
  const auto pull_at = std::find(ollama_seen.rbegin(), ollama_seen.rend(), "POST /api/pull");
  EXPECT_NE(std::find(ollama_seen.rbegin(), pull_at, "GET /api/tags"), pull_at);
  EXPECT_EQ(count_of(ollama_seen, "POST /api/pull"), pulls_before + 1);
  EXPECT_EQ(lines_of(record_dir() / "ollama.pulls"), std::vector<std::string>{kRequiredModel});

  // 6. The engine's page: the window ends on http://127.0.0.1:8901/, with the boot page out of its history.
  lift("engine.hold_");
  ASSERT_TRUE(capture(*window, kEngine, "6-engine.xwd"));
  const std::string reports = await_file(record_dir() / "engine.reports", 20s);
  ASSERT_FALSE(reports.empty());
  const Json report = Json::parse(reports.substr(0, reports.find('\n')));
  EXPECT_EQ(report["href"], "http://127.0.0.1:8901/");
  EXPECT_EQ(report["history"], 1) << "the boot page stayed in the window's history";
  EXPECT_EQ(count_of(requests_of("engine"), "GET /"), engine_pages_before + 1);

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, 15s), 0) << log_of();
}

INSTANTIATE_TEST_SUITE_P(Networks, FirstRunE2E,
                         ::testing::Values(Network{"direct", false}, Network{"proxy_variables_at_a_closed_port", true}),
                         [](const ::testing::TestParamInfo<Network>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace tavrin::testing
