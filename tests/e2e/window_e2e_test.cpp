// The real windowed shell under Xvfb against the stand-ins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/private_display.h"
#include "e2e/window_close.h"
#include "e2e/shell_fixture.h"
#include "platform/process.h"
#include "support/ports.h"
#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/screenshot.h"
#include "support/wait.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// A parameterized case is named by its row's `name`.
constexpr auto row_name = [](const auto& row) { return std::string(row.param.name); };

// The window tests are about the engine's page, so the boot page hands over at once. The shell gets an X server of
// its own: on the suite's shared display another test's window could cover what the screenshots measure.
class WindowE2E : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_FALSE(display_.name().empty()) << "no X server could be started";
    on_display_.emplace("DISPLAY", display_.name());  // the shell, xwd and xprop
    plant_signed_in_user_with_models();
  }

  PrivateDisplay display_;
  std::optional<ScopedEnv> on_display_;
};

TEST_F(WindowE2E, HandsTheWindowToTheEngineUnderItsAccessRulesAndStopsTheStackOnClose) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});

  // The local page polls cabrane_ready and then hands the window to the engine's page, which reports what
  // the bridge let it do.
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return fs::exists(reports) && fs::file_size(reports) > 0; }, std::chrono::seconds(60)))
      << log_of();
  const auto report = nlohmann::json::parse(read_text(reports).substr(0, read_text(reports).find('\n')));
  EXPECT_EQ(report["bridge"], true) << report;
  EXPECT_TRUE(report.contains("zoom")) << report;
  EXPECT_EQ(report["zoom"]["min"], 50) << report;
  EXPECT_EQ(report["settings_error"], "Command get_settings not allowed by ACL") << report;
  EXPECT_FALSE(report.contains("settings")) << report;
  EXPECT_EQ(report["hotkeys"], true) << report;

  // What the window shows is a page, not an empty surface. The page reports from script, which can run before
  // its first paint reaches the screen, so the capture is repeated until it shows a page or the time is up.
  const auto save = std::getenv("TAVRIN_SCREENSHOT") ? std::optional<fs::path>(std::getenv("TAVRIN_SCREENSHOT")) : std::nullopt;
  std::optional<ScreenStats> screen;
  wait_until([&] {
    screen = screenshot_stats(save);
    return screen && screen->distinct_colours > 2u && screen->majority_share < 0.995;
  }, std::chrono::seconds(20));
  ASSERT_TRUE(screen) << "xwd failed";
  EXPECT_GT(screen->distinct_colours, 2u);
  EXPECT_LT(screen->majority_share, 0.995);

  std::vector<uint32_t> children;
  for (const char* run : {"ollama", "scheduler", "node-run", "engine"}) {
    auto lock = zelt::runtime::read_runtime_lock(data_dir() / "run" / run / "runtime.lock");
    ASSERT_TRUE(lock) << run;
    children.push_back(lock->pid);
  }
  ::kill(shell, SIGTERM);  // the window's exit event
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  for (uint32_t pid : children) EXPECT_FALSE(platform::pid_is_alive(pid)) << pid;
  for (const char* run : {"ollama", "scheduler", "node-run", "engine"})
    EXPECT_FALSE(fs::exists(data_dir() / "run" / run / "runtime.lock")) << run;
  EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kExitAllowance{1500};  // GTK's and WebKit's teardown run instrumented
#else
constexpr std::chrono::milliseconds kExitAllowance{0};
#endif

// WebKit's processes of a running shell: its children whose program is one of WebKit's (or the one named).
std::vector<uint32_t> web_processes_of(pid_t shell, std::string_view program = "WebKit") {
  std::vector<uint32_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(shell) + "/task")) {
    std::istringstream children(read_text(task.path() / "children"));
    for (uint32_t pid = 0; children >> pid;)
      if (platform::executable_name(pid).starts_with(program)) out.push_back(pid);
  }
  return out;
}

TEST_F(WindowE2E, ExitIsPromptWhileTheModelServerNeverAnswersTheModelCheck) {
  // The user's models are not ready, so the boot page checks them; the model server holds every listing.
  const fs::path settings_file = xdg_data_home() / "com.pellisk.tavrin.cabrane" / "tavrin.settings.json";
  auto settings = nlohmann::json::parse(read_text(settings_file));
  settings["settings"]["models_ready"] = false;
  std::ofstream(settings_file) << settings.dump();
  fs::create_directories(record_dir());
  std::ofstream(record_dir() / "ollama.hold_api_tags") << "";
  const pid_t shell = start_shell();

  auto listings = [&] {
    std::istringstream lines(fs::exists(record_dir() / "ollama.requests") ? read_text(record_dir() / "ollama.requests")
                                                                          : std::string());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "GET /api/tags";
    return n;
  };
  // Start-up's model convergence and the page's model check are both waiting on the server.
  ASSERT_TRUE(wait_until([&] { return listings() >= 2; }, std::chrono::seconds(60))) << log_of();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<uint32_t> web = web_processes_of(shell);
  EXPECT_FALSE(web.empty());

  const auto start = std::chrono::steady_clock::now();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  const auto took = std::chrono::steady_clock::now() - start;
  for (uint32_t pid : web) EXPECT_FALSE(platform::pid_is_alive(pid)) << "web process " << pid << " outlived the shell";
  // The target is 0.2 s (bench/stack_bench.sh measures it); the bound here leaves room for a loaded machine and
  // still catches an exit that waits for the model server's 10 s calls.
  EXPECT_LT(took, std::chrono::milliseconds(1000) + kExitAllowance) << log_of();
  for (const char* run : {"ollama", "scheduler", "node-run", "engine"})
    EXPECT_FALSE(fs::exists(data_dir() / "run" / run / "runtime.lock")) << run;
  EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
  fs::remove(record_dir() / "ollama.hold_api_tags");
}

// The report lines the engine's page posted so far.
std::vector<nlohmann::json> reports_in(const fs::path& file) {
  std::vector<nlohmann::json> out;
  if (!fs::exists(file)) return out;
  std::istringstream lines(read_text(file));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

TEST_F(WindowE2E, AHostilePageAndItsFramesNeitherCrashNorUseTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/hostile_probe.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  // The page left the local page in its frame for 3 s before reporting; the frame must not show it.
  auto screen = screenshot_stats();
  const nlohmann::json report = reports_in(reports).front();

  ASSERT_EQ(report["bridge"], true) << report;
  EXPECT_EQ(report["deep"]["err"], "invalid bridge message") << report;
  EXPECT_EQ(report["alive_after_deep"], true) << report;
  EXPECT_EQ(report["frames"]["sandboxed"]["err"], "invalid bridge message") << report;
  EXPECT_EQ(report["frames"]["same"]["err"], "invalid bridge message") << report;
  EXPECT_TRUE(report["zoom_before"].is_number()) << report;
  EXPECT_EQ(report["zoom_after"], report["zoom_before"]) << "a frame's set_ui_zoom ran";
  EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), 0) << "the shell ended: " << log_of();

  ASSERT_TRUE(screen) << "xwd failed";
  EXPECT_GT(screen->share_of(0xf4efe6), 0.2) << "the engine's page is not on screen";
  EXPECT_LT(screen->share_of(0x0a1220), 0.001) << "the local page shows inside the engine's page";

  // The window itself may still go to the local page, which hands it back to the engine's page with the bridge.
  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() >= 2; }, std::chrono::seconds(60))) << log_of();
  const nlohmann::json back = reports_in(reports)[1];
  EXPECT_EQ(back["back"], true) << back;
  EXPECT_EQ(back["bridge"], true) << back;

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// A stranger that takes 127.0.0.1:port: it accepts every connection and keeps what each one sends, answering
// nothing. A connection alone is a probe; any byte would be a request.
class Stranger {
 public:
  explicit Stranger(uint16_t port) : fd_(listen_on_loopback(port, 64)) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~Stranger() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : connections_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  bool ok() const { return fd_ >= 0; }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd listener{fd_, POLLIN, 0};
      if (::poll(&listener, 1, 20) > 0) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          std::lock_guard lock(mutex_);
          connections_.push_back(c);
        }
      }
      std::lock_guard lock(mutex_);
      char buf[4096];
      for (int c : connections_)
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
          received_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::string received_;
};

// How many times the engine was asked for its page (or for `request`), from its own record.
int engine_requests(const fs::path& records, std::string_view request = "GET /") {
  const fs::path file = records / "engine.requests";
  if (!fs::exists(file)) return 0;
  std::istringstream lines(read_text(file));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line == request;
  return n;
}

// How long after the engine was first asked for its page (within 90 s of the start) that page reported; nothing
// when it did not within `limit` of the ask.
std::optional<std::chrono::milliseconds> shown_after_first_ask(const fs::path& records, std::chrono::seconds limit) {
  if (!wait_until([&] { return engine_requests(records) >= 1; }, std::chrono::seconds(90))) return std::nullopt;
  const auto asked = std::chrono::steady_clock::now();
  if (!wait_until([&] { return !reports_in(records / "engine.reports").empty(); }, limit)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
}

bool shows_boot_page() {
  const auto screen = screenshot_stats();
  return screen && screen->share_of(0x0a1220) > 0.2 && screen->share_of(0xf4efe6) < 0.01;
}

// The engine dies after the hand-over and a stranger takes its port before the restart; the engine's page then
// reloads itself from its server. The stranger must be asked for nothing, the window must go back to the boot
// page, and once the stranger is gone the restarted engine's page must be shown, with the bridge.
//
// The stranger takes the port before WebKit can notice that the engine is gone: WebKit's network process is held
// stopped from just before the engine dies until the stranger listens. The engine closes each connection after
// its answer: WebKit's HTTP library resends a GET once, at once, when a kept-alive connection closes before any
// answer, and that resend would reach whoever listens by then, before anything outside the network process can
// know the engine died.
TEST_F(WindowE2E, AStrangerOnTheEnginesPortIsAskedForNothingAndTheRestartedEngineGetsTheWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  std::ofstream(record_dir() / "engine.hold_wait").put('\n');  // the page's held request to its server
  const pid_t shell = start_shell(
      {{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_reload.html"}, {"STANDIN_CLOSE_AFTER_ANSWER", "1"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  ASSERT_EQ(reports_in(reports).front()["bridge"], true);
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir(), "GET /wait") == 1; })) << log_of();

  const std::vector<uint32_t> network = web_processes_of(shell, "WebKitNetwork");
  ASSERT_EQ(network.size(), 1u);
  const std::vector<pid_t> first = pids_of("engine");
  ASSERT_EQ(first.size(), 1u);
  ::kill(static_cast<pid_t>(network.front()), SIGSTOP);
  ::kill(first.front(), SIGKILL);
  std::optional<Stranger> stranger;
  const bool taken = wait_until(
      [&] {
        stranger.emplace(8901);
        return stranger->ok();
      },
      std::chrono::seconds(2));
  ::kill(static_cast<pid_t>(network.front()), SIGCONT);
  ASSERT_TRUE(taken);

  EXPECT_TRUE(wait_until(shows_boot_page, std::chrono::seconds(20))) << "the window did not go back to the boot page";
  // The shell restarts the engine while the stranger holds the port: it cannot bind there.
  EXPECT_TRUE(wait_until([&] { return pids_of("engine").size() >= 2; }, std::chrono::seconds(20))) << log_of();
  EXPECT_TRUE(shows_boot_page());
  EXPECT_EQ(stranger->received(), "") << "the stranger was asked for something";
  stranger.reset();

  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() >= 2; }, std::chrono::seconds(60))) << log_of();
  EXPECT_EQ(reports_in(reports)[1]["bridge"], true);
  EXPECT_TRUE(reports_in(reports)[1].contains("zoom")) << reports_in(reports)[1];
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The engine dies while the window loads its page: WebKit's error page must not stay; the boot page hands over
// again to the restarted engine.
TEST_F(WindowE2E, TheEngineKilledWhileItsPageLoadsIsShownAfterTheRestart) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path hold = record_dir() / "engine.hold_";
  std::ofstream(hold).put('\n');
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir()) >= 1; }, std::chrono::seconds(90))) << log_of();
  const std::vector<pid_t> first = pids_of("engine");
  ASSERT_EQ(first.size(), 1u);
  ::kill(first.front(), SIGKILL);
  fs::remove(hold);

  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(45))) << log_of();
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  EXPECT_GE(pids_of("engine").size(), 2u) << "shown by the restarted engine";
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// An engine that accepts and never answers "/": the load does not keep the window for good; the boot page comes
// back and tries again, and the page is shown once the engine answers.
TEST_F(WindowE2E, AnEngineThatNeverAnswersItsPageIsAskedAgain) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path hold = record_dir() / "engine.hold_";
  std::ofstream(hold).put('\n');
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir()) >= 1; }, std::chrono::seconds(90))) << log_of();
  const auto first_ask = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir()) >= 2; }, std::chrono::seconds(40))) << log_of();
  const auto between = std::chrono::steady_clock::now() - first_ask;
  EXPECT_GE(between, std::chrono::seconds(14)) << "the load was given its time";
  EXPECT_TRUE(shows_boot_page()) << "the boot page is on screen while the load waits";

  fs::remove(hold);
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(45))) << log_of();
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  EXPECT_EQ(pids_of("engine").size(), 1u) << "the same engine, never restarted";
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The engine installed as a script: an interpreter runs it, so the process's executable is the interpreter and
// the listener is the interpreter's child. The shell hands the window over as with a native engine.
TEST_F(WindowE2E, AnEngineInstalledAsAScriptIsHandedTheWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path engine = install_dir() / "qz-engine/qz-engine";
  fs::rename(engine, install_dir() / "qz-engine/qz-engine-bin");
  std::ofstream(engine) << "#!/bin/sh\n\"$(dirname \"$0\")/qz-engine-bin\" \"$@\"\n";
  fs::permissions(engine, fs::perms::owner_all);

  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  EXPECT_TRUE(reports_in(reports).front().contains("zoom")) << reports_in(reports).front();
  // What was handed over really ran under an interpreter.
  const auto lock = zelt::runtime::read_runtime_lock(data_dir() / "run/engine/runtime.lock");
  ASSERT_TRUE(lock);
  const auto held = platform::process_by_pid(lock->pid);
  ASSERT_TRUE(held);
  EXPECT_NE(held->exe, engine.string());
  EXPECT_NE(held->exe, (install_dir() / "qz-engine/qz-engine-bin").string());
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  EXPECT_FALSE(platform::pid_is_alive(lock->pid));
}

// A returning user whose settings store is a link into a folder of dotfiles, as GNU Stow and the like arrange it:
// the settings are read through the link, so the boot page hands the window to the engine's page, and the link
// is still there when the shell has gone.
TEST_F(WindowE2E, AReturningUserWhoseSettingsStoreIsALinkIsHandedTheEnginesPage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path store = xdg_data_home() / "com.pellisk.tavrin.cabrane/tavrin.settings.json";
  const fs::path kept = home() / "dotfiles/tavrin/.local/share/com.pellisk.tavrin.cabrane/tavrin.settings.json";
  fs::create_directories(kept.parent_path());
  fs::rename(store, kept);
  const fs::path points_to = fs::relative(kept, store.parent_path());
  fs::create_symlink(points_to, store);

  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  EXPECT_EQ(log_of().find("tavrin.settings.json not opened"), std::string::npos) << log_of();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store)));
  EXPECT_EQ(fs::read_symlink(store), points_to);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
}

// Ends the processes that draw the shell's window at once, as the kernel's out-of-memory killer or a renderer
// fault would; returns how many there were.
size_t kill_web_content(pid_t shell) {
  const std::vector<uint32_t> drawing = web_processes_of(shell, "WebKitWebProcess");
  for (uint32_t pid : drawing) ::kill(static_cast<pid_t>(pid), SIGKILL);
  return drawing.size();
}

size_t log_count(const std::string& log, std::string_view part) {
  size_t n = 0;
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
  return n;
}

constexpr std::string_view kReloadLine = "[tavrin] web process of window main crashed; loading the first page again";
constexpr std::string_view kGiveUpLine =
    "[tavrin] web process of window main crashed, 3 times within 60 s; showing why instead of loading again";
constexpr std::string_view kStillGivenUpLine =
    "[tavrin] web process of window main crashed again; showing why instead of loading again";

// The X window of the shell's window "Tavrin", once it is mapped; 0 before.
unsigned long mapped_window() {
  const std::string found = run_command("xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null");
  return found.empty() ? 0 : std::stoul(found.substr(0, found.find('\n')));
}

// The user's "Try again" on the problem screen: its one button, by keyboard, as a person would.
void press_try_again() {
  const unsigned long window = mapped_window();
  ASSERT_NE(window, 0u) << "the window is not mapped";
  const std::string id = std::to_string(window);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --window " + id + " Tab Return").c_str()), 0);
}

// The process that draws the engine's page dies: the window starts over from the boot page, which hands over
// again. One that dies a third time within the minute leaves the window on the boot page's problem screen
// instead of a reload loop, and an end while that screen shows brings back that screen, not the page; "Try
// again" starts the count over. The exit is as prompt as ever.
TEST_F(WindowE2E, TheEnginesPageIsShownAgainAfterItsWebProcessDiesUntilItKeepsDying) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() == 1; }, std::chrono::seconds(90))) << log_of();

  for (size_t shown = 1; shown <= 2; ++shown) {
    SCOPED_TRACE("end " + std::to_string(shown));
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_GE(kill_web_content(shell), 1u);
    ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() == shown + 1; }, std::chrono::seconds(20)))
        << "the page was not shown again\n" << log_of();
    const auto took = std::chrono::steady_clock::now() - killed_at;
    std::printf("engine's page shown again %lld ms after its web process died\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(reports_in(reports).back()["bridge"], true);
    EXPECT_EQ(log_count(log_of(), kReloadLine), shown) << log_of();
  }

  // The third end within the minute.
  ASSERT_GE(kill_web_content(shell), 1u);
  ASSERT_TRUE(wait_until([&] { return log_count(log_of(), kGiveUpLine) == 1; }, std::chrono::seconds(10))) << log_of();
  const int asked = engine_requests(record_dir());
  EXPECT_TRUE(wait_until(shows_boot_page, std::chrono::seconds(10))) << "the problem screen is not on screen";
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(engine_requests(record_dir()), asked) << "the window went on to the engine's page";
  EXPECT_EQ(reports_in(reports).size(), 3u);
  EXPECT_TRUE(shows_boot_page());
  EXPECT_EQ(log_count(log_of(), kReloadLine), 2u) << log_of();
  EXPECT_FALSE(web_processes_of(shell, "WebKitWebProcess").empty()) << "nothing draws the problem screen";

  // A fourth end, while the problem screen shows: that screen again, and still not the page.
  ASSERT_TRUE(wait_until([&] { return !web_processes_of(shell, "WebKitWebProcess").empty(); }));
  ASSERT_GE(kill_web_content(shell), 1u);
  ASSERT_TRUE(wait_until([&] { return log_count(log_of(), kStillGivenUpLine) == 1; }, std::chrono::seconds(10)))
      << log_of();
  EXPECT_TRUE(wait_until(shows_boot_page, std::chrono::seconds(10))) << "the problem screen is not on screen";
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(engine_requests(record_dir()), asked) << "the window went on to the engine's page";
  EXPECT_EQ(log_count(log_of(), kReloadLine), 2u) << log_of();
  EXPECT_TRUE(shows_boot_page());

  // "Try again": the page is shown again, and the next end counts as the first.
  press_try_again();
  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() == 4; }, std::chrono::seconds(20)))
      << "Try again did not bring the page back\n" << log_of();
  ASSERT_GE(kill_web_content(shell), 1u);
  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() == 5; }, std::chrono::seconds(20)))
      << "the count did not start over\n" << log_of();
  EXPECT_EQ(log_count(log_of(), kReloadLine), 3u) << log_of();
  EXPECT_EQ(log_count(log_of(), kGiveUpLine), 1u) << log_of();

  const auto start = std::chrono::steady_clock::now();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000) + kExitAllowance);
}

// The process that draws the boot page dies while the page shows the model check's failure (the model server
// refuses every listing): the boot page is loaded again and checks again.
TEST_F(WindowE2E, TheBootPageIsShownAgainAfterItsWebProcessDies) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path settings_file = xdg_data_home() / "com.pellisk.tavrin.cabrane" / "tavrin.settings.json";
  auto settings = nlohmann::json::parse(read_text(settings_file));
  settings["settings"]["models_ready"] = false;
  std::ofstream(settings_file) << settings.dump();
  std::ofstream(record_dir() / "ollama.refuse_api_tags") << "";
  auto listings = [&] {
    std::istringstream lines(fs::exists(record_dir() / "ollama.requests") ? read_text(record_dir() / "ollama.requests")
                                                                          : std::string());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "GET /api/tags";
    return n;
  };
  const pid_t shell = start_shell();
  // Start-up's model convergence and the page's model check have both been refused.
  ASSERT_TRUE(wait_until([&] { return listings() >= 2; }, std::chrono::seconds(60))) << log_of();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_GE(kill_web_content(shell), 1u);
  // Other parts of the shell list the models too, at times of their own: only a listing after the shell has said
  // it loads the page again is the page's check. (The new page needs a new web process first, which takes far
  // longer than the 10 ms between looks at the log.)
  ASSERT_TRUE(wait_until([&] { return log_count(log_of(), kReloadLine) == 1; }, std::chrono::seconds(10))) << log_of();
  const int before = listings();
  ASSERT_TRUE(wait_until([&] { return listings() > before; }, std::chrono::seconds(20)))
      << "the boot page did not check again\n" << log_of();
  const auto took = std::chrono::steady_clock::now() - killed_at;
  std::printf("boot page checking again %lld ms after its web process died\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(log_count(log_of(), kReloadLine), 1u) << log_of();
  EXPECT_TRUE(wait_until(shows_boot_page, std::chrono::seconds(10)));

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The engine's first answer to "/" announces its length, sends the start of the page and then nothing. The load
// has committed, so the boot page's own script is gone; the shell stops the load at its bound and the window asks
// again, and gets the whole page.
TEST_F(WindowE2E, AnEnginePageThatStopsHalfwayIsAskedAgain) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell(
      {{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}, {"STANDIN_MODE_ENGINE", "stall_first_page"}});
  const auto shown = shown_after_first_ask(record_dir(), std::chrono::seconds(35));
  ASSERT_TRUE(shown) << "the stalled page kept the window; the engine was asked:\n"
                     << read_text(record_dir() / "engine.requests") << log_of();
  std::printf("engine's page shown %lld ms after the first, stalled, answer began\n",
              static_cast<long long>(shown->count()));
  EXPECT_GE(*shown, std::chrono::seconds(19)) << "the load was given its time";
  const fs::path reports = record_dir() / "engine.reports";
  EXPECT_EQ(engine_requests(record_dir()), 2) << "asked once more";
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  EXPECT_EQ(pids_of("engine").size(), 1u) << "the same engine, never restarted";
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The bound is on the page's load, not on what the page asks for once it is shown: a request the finished page
// keeps waiting past the bound leaves the window where it is.
TEST_F(WindowE2E, AFinishedEnginePageWhoseRequestWaitsKeepsTheWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  std::ofstream(record_dir() / "engine.hold_wait").put('\n');
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_reload.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir(), "GET /wait") == 1; })) << log_of();
  std::this_thread::sleep_for(std::chrono::seconds(22));
  EXPECT_EQ(engine_requests(record_dir()), 1) << "the shown page was loaded again";
  EXPECT_EQ(reports_in(reports).size(), 1u);
  EXPECT_EQ(engine_requests(record_dir(), "GET /wait"), 1);
  EXPECT_FALSE(shows_boot_page());
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// An engine page of the test's own: `head` runs before anything of the page is drawn, `body` once it is there.
// The page reports to its server what it is and where it stands.
fs::path write_engine_page(const fs::path& folder, std::string_view head, std::string_view body) {
  const fs::path page = folder / "engine_page.html";
  std::ofstream(page) << R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>engine stand-in</title><script>)"
                      << head << R"(</script></head>
<body style="font: 24px sans-serif; background: #f4efe6; color: #1d2a3a">
<h1>Campaign board (stand-in)</h1>
<script>
const documentId = String(Math.random());
const report = (what) => fetch('/report', { method: 'POST', body: JSON.stringify(
    Object.assign({ bridge: !!window.__TAVRIN__, document: documentId, href: location.href }, what)) });
)" << body << R"(
</script>
</body>
</html>
)";
  return page;
}

// One of the page's pictures never arrives (a server that accepts and never answers), so WebKit's load never
// finishes; yet the page is there and works, so it stays, loaded once, past the bound (which reloaded such a page
// 20 s after each start). The bound waits for the engine's document and its first frame, not for what the page
// then loads, and a single-page app that routes at its start (it changes its own address before its first frame)
// is shown just the same.
struct StartRoute {
  const char* name;
  const char* script;
  const char* href;  // where the page then says it is
};

void PrintTo(const StartRoute& route, std::ostream* os) { *os << route.name; }

class WindowRouteE2E : public WindowE2E, public ::testing::WithParamInterface<StartRoute> {};

TEST_P(WindowRouteE2E, APageWhosePictureNeverArrivesIsShownOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  std::ofstream(record_dir() / "engine.hold_never.png").put('\n');
  const fs::path page = write_engine_page(home().parent_path(), GetParam().script,
                                          R"(document.write('<img src="/never.png" alt="" width="32" height="32">');
report({});)");
  const pid_t shell = start_shell({{"STANDIN_PAGE", page.string()}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  EXPECT_EQ(reports_in(reports).front()["href"], GetParam().href);
  EXPECT_EQ(reports_in(reports).front()["bridge"], true);
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir(), "GET /never.png") == 1; })) << log_of();
  std::this_thread::sleep_for(std::chrono::seconds(26));
  EXPECT_EQ(engine_requests(record_dir()), 1) << "the page was loaded again\n" << log_of();
  EXPECT_EQ(reports_in(reports).size(), 1u);
  EXPECT_FALSE(shows_boot_page());
  EXPECT_EQ(log_of().find("going back to the hand-over"), std::string::npos) << log_of();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, WindowRouteE2E,
    ::testing::Values(
        StartRoute{"NoRoute", "", "http://127.0.0.1:8901/"},
        StartRoute{"ReplaceState", "history.replaceState(null, '', '/home');", "http://127.0.0.1:8901/home"},
        StartRoute{"Hash", "location.hash = '#/chat';", "http://127.0.0.1:8901/#/chat"}),
    row_name);

// The shown page's own action is answered with a file to save, or with nothing: as in a browser, the page stays
// as it is and goes on working, and the engine is not asked for it again. The file is not saved, and the log
// names it.
struct PageAction {
  const char* name;
  const char* target;
  const char* line;  // the log line it leaves; empty: none
};

void PrintTo(const PageAction& action, std::ostream* os) { *os << action.name; }

class WindowPageActionE2E : public WindowE2E, public ::testing::WithParamInterface<PageAction> {};

// Once loaded and drawn, the page goes to `target` (once in the window's life), then says, 3 s on, that it is still
// there.
std::string page_going_to(std::string_view target) {
  return R"(
addEventListener('load', () => requestAnimationFrame(() => setTimeout(async () => {
  await report({ phase: 'loaded' });
  if (sessionStorage.getItem('went')) return;
  sessionStorage.setItem('went', '1');
  location.href = ')" + std::string(target) + R"(';
  setTimeout(() => report({ phase: 'stayed' }), 3000);
}, 500)));)";
}

TEST_P(WindowPageActionE2E, AShownPagesOwnActionThatIsNoPageLeavesThePageWhereItIs) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const std::string target = GetParam().target;
  const fs::path page = write_engine_page(home().parent_path(), "", page_going_to(target));
  const pid_t shell = start_shell({{"STANDIN_PAGE", page.string()}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return reports_in(reports).size() >= 2; }, std::chrono::seconds(90)))
      << "the page did not say it stayed\n" << log_of();
  // Past the bound of a load that went on from the navigation (20 s), with room.
  std::this_thread::sleep_for(std::chrono::seconds(19));
  const auto seen = reports_in(reports);
  ASSERT_EQ(seen.size(), 2u) << read_text(reports) << log_of();
  EXPECT_EQ(seen[0]["phase"], "loaded");
  EXPECT_EQ(seen[1]["phase"], "stayed");
  EXPECT_EQ(seen[1]["document"], seen[0]["document"]) << "another document said it stayed";
  EXPECT_EQ(seen[1]["bridge"], true);
  EXPECT_EQ(engine_requests(record_dir()), 1) << "the page was loaded again\n" << log_of();
  EXPECT_EQ(engine_requests(record_dir(), "GET " + target), 1);
  EXPECT_FALSE(shows_boot_page());
  EXPECT_EQ(log_of().find("going back to the hand-over"), std::string::npos) << log_of();
  if (*GetParam().line) {
    EXPECT_EQ(log_count(log_of(), GetParam().line), 1u) << log_of();
  } else {
    EXPECT_EQ(log_of().find("the engine's page asked for"), std::string::npos) << log_of();
  }
  for (const auto& entry : fs::recursive_directory_iterator(home()))
    EXPECT_EQ(entry.path().filename().string().find("board"), std::string::npos) << "saved: " << entry.path();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, WindowPageActionE2E,
    ::testing::Values(PageAction{"Download", "/export",
                                 "[tavrin] the engine's page asked for http://127.0.0.1:8901/export, which answered "
                                 "with a download (text/csv); not saved, the page stays\n"},
                      PageAction{"NoContent", "/no-content", ""}),
    row_name);

// The shown page's own navigation stalls (its engine hangs): that is a hand-over that does not arrive, so the
// window goes back at the bound and the page is handed over again.
TEST_F(WindowE2E, AShownPagesOwnNavigationThatStallsGoesBackToTheHandOver) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  std::ofstream(record_dir() / "engine.hold_wait").put('\n');
  const fs::path page = write_engine_page(home().parent_path(), "", page_going_to("/wait"));
  const pid_t shell = start_shell({{"STANDIN_PAGE", page.string()}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir(), "GET /wait") == 1; }, std::chrono::seconds(90)))
      << log_of();
  const auto asked = std::chrono::steady_clock::now();
  const auto handed_over_again = [&] {
    const auto seen = reports_in(reports);
    return seen.size() >= 2 && seen.back()["phase"] == "loaded" && seen.back()["document"] != seen.front()["document"];
  };
  ASSERT_TRUE(wait_until(handed_over_again, std::chrono::seconds(40)))
      << "not handed over again\n" << read_text(reports) << read_text(record_dir() / "engine.requests") << log_of();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(19)) << "the load was given its time";
  EXPECT_EQ(engine_requests(record_dir()), 2);
  EXPECT_EQ(reports_in(reports).back()["bridge"], true);
  EXPECT_EQ(log_count(log_of(), "[tavrin] nothing of the page at http://127.0.0.1:8901/wait arrived for 20 s before it "
                                "was whole; going back to the hand-over\n"),
            1u)
      << log_of();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// A document that arrives slowly but steadily (a byte every 100 ms, 25 s in all) is waited for and shown once it
// is there, though WebKit sees none of it before its last byte.
TEST_F(WindowE2E, AnEnginePageSentAByteAtATimeIsShownOnceItHasArrived) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell(
      {{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_slow.html"}, {"STANDIN_MODE_ENGINE", "trickle_page:100"}});
  const auto shown = shown_after_first_ask(record_dir(), std::chrono::seconds(45));
  ASSERT_TRUE(shown) << "the slow page was never shown; the engine was asked:\n"
                     << read_text(record_dir() / "engine.requests") << log_of();
  std::printf("engine's page, sent a byte every 100 ms, shown %lld ms after it was asked for\n",
              static_cast<long long>(shown->count()));
  EXPECT_GE(*shown, std::chrono::seconds(24)) << "shown before it could have arrived";
  EXPECT_EQ(engine_requests(record_dir()), 1) << "asked again while it was arriving";
  EXPECT_EQ(reports_in(record_dir() / "engine.reports").front()["bridge"], true);
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// Another client of the engine (a browser tab on its UI, a tool that polls) fetches over one kept-alive
// connection every 2 s while the engine's first answer to "/" stalls after its start: only the window's own
// connections tell whether its page is arriving, so the window asks again at its bound and gets the page.
TEST_F(WindowE2E, AStalledEnginePageIsAskedAgainWhileAnotherClientKeepsTheEngineBusy) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell(
      {{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}, {"STANDIN_MODE_ENGINE", "stall_first_page"}});
  std::atomic<bool> stop = false;
  std::atomic<int> fetched = 0;
  std::thread other([&] {
    httplib::Client client("127.0.0.1", 8901);
    client.set_keep_alive(true);
    while (!stop) {
      if (auto answer = client.Get("/health"); answer && answer->status == 200) ++fetched;
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto shown = shown_after_first_ask(record_dir(), std::chrono::seconds(40));
  stop = true;
  other.join();
  ASSERT_TRUE(shown) << "the stalled page kept the window; the engine was asked:\n"
                     << read_text(record_dir() / "engine.requests") << log_of();
  std::printf("engine's page, first stalled, shown %lld ms after it was asked for, beside another client\n",
              static_cast<long long>(shown->count()));
  EXPECT_GE(fetched.load(), 8) << "the other client was not busy";
  EXPECT_GE(*shown, std::chrono::seconds(19)) << "the load was given its time";
  EXPECT_LT(*shown, std::chrono::seconds(26));
  EXPECT_EQ(engine_requests(record_dir()), 2) << "asked once more";
  EXPECT_EQ(log_count(log_of(), "[tavrin] nothing of the page at http://127.0.0.1:8901/ arrived for 20 s before it "
                                "was whole; going back to the hand-over"),
            1u)
      << log_of();
  EXPECT_EQ(reports_in(record_dir() / "engine.reports").front()["bridge"], true);
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The engine sends its page elsewhere (to "localhost", which the window does not open) for its first 30 s, then
// answers. The window never follows, says why once, and keeps asking at a pace until the page is there.
TEST_F(WindowE2E, AnEngineThatRedirectsItsPageAwayIsAskedAgainUntilItAnswers) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell(
      {{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}, {"STANDIN_MODE_ENGINE", "redirect_page:30000"}});
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir()) >= 1; }, std::chrono::seconds(90))) << log_of();
  const auto switched = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(60)))
      << "the engine's page was never shown; it was asked " << engine_requests(record_dir()) << " times\n"
      << log_of();
  const auto after_switch = std::chrono::steady_clock::now() - switched;
  std::printf("engine's page shown %lld ms after the engine stopped redirecting, asked %d times\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after_switch).count()),
              engine_requests(record_dir()));
  EXPECT_GT(after_switch, std::chrono::seconds(-1)) << "shown while the engine still redirected";
  EXPECT_LT(after_switch, std::chrono::seconds(25));
  EXPECT_LE(engine_requests(record_dir()), 12) << "asked without a pace";
  EXPECT_EQ(log_count(log_of(), "[tavrin] the page at http://127.0.0.1:8901/ redirected to http://localhost:8901/"), 1u)
      << log_of();
  EXPECT_EQ(reports_in(reports).size(), 1u);
  EXPECT_EQ(reports_in(reports).front()["bridge"], true) << "the window followed the redirect";
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// An engine that answers its page with "204 No Content": WebKit leaves the window where it was. The window goes
// back to the hand-over, which asks again at a widening pace, and says why once.
TEST_F(WindowE2E, AnEngineThatAnswersItsPageWithNoContentIsAskedAtAPace) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell({{"STANDIN_MODE_ENGINE", "no_content_page"}});
  // When each ask arrived, as seen by polling the engine's record.
  std::vector<std::chrono::steady_clock::time_point> asks;
  const auto record_asks = [&] {
    for (int asked = engine_requests(record_dir()); static_cast<int>(asks.size()) < asked;)
      asks.push_back(std::chrono::steady_clock::now());
  };
  ASSERT_TRUE(wait_until([&] { return engine_requests(record_dir()) >= 1; }, std::chrono::seconds(90))) << log_of();
  // 1 s after the first failure, then twice as long each time: the first five asks come within about 15 s.
  const std::vector<std::chrono::milliseconds> paces = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4), std::chrono::seconds(8)};
  ASSERT_TRUE(wait_until(
      [&] {
        record_asks();
        return asks.size() > paces.size();
      },
      std::chrono::seconds(45)))
      << "asked " << asks.size() << " times\n" << log_of();
  for (size_t i = 0; i < paces.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(asks[i + 1] - asks[i]);
    std::printf("an engine answering 204: ask %zu came %lld ms after the one before\n", i + 2,
                static_cast<long long>(gap.count()));
    SCOPED_TRACE("ask " + std::to_string(i + 2));
    // The polling sees each ask up to 10 ms late, so a gap may look that much shorter.
    EXPECT_GE(gap, paces[i] - std::chrono::milliseconds(50)) << "asked without its pace";
    EXPECT_LT(gap, paces[i] + std::chrono::seconds(5)) << "not asked again in time";
  }
  EXPECT_EQ(log_count(log_of(), "[tavrin] the page at http://127.0.0.1:8901/ answered with no page (HTTP 204); going "
                                "back to the hand-over\n"),
            1u)
      << log_of();
  EXPECT_EQ(log_count(log_of(), "going back to the hand-over"), 1u) << log_of();
  EXPECT_TRUE(shows_boot_page());
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// The engine's page waits for a style sheet in its head, and the engine holds the first request for it: WebKit
// keeps the boot page's last picture until the page draws, and the boot page's script is gone. The window goes
// back at its bound and asks again, and the page arrives with its style sheet.
TEST_F(WindowE2E, AnEnginePageWhoseStyleSheetIsHeldIsAskedAgainAndShown) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  std::ofstream(record_dir() / "engine.hold_first_style.css").put('\n');
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_styled.html"}});
  const auto shown = shown_after_first_ask(record_dir(), std::chrono::seconds(40));
  ASSERT_TRUE(shown) << "the page that never drew kept the window; the engine was asked:\n"
                     << read_text(record_dir() / "engine.requests") << log_of();
  std::printf("engine's page whose style sheet was held shown %lld ms after it was asked for\n",
              static_cast<long long>(shown->count()));
  EXPECT_GE(*shown, std::chrono::seconds(19)) << "the load was given its time";
  EXPECT_LT(*shown, std::chrono::seconds(26));
  EXPECT_EQ(engine_requests(record_dir()), 2) << "asked once more";
  EXPECT_EQ(engine_requests(record_dir(), "GET /style.css"), 2);
  EXPECT_EQ(log_count(log_of(), "[tavrin] the page at http://127.0.0.1:8901/ arrived but was not shown within 20 s; "
                                "going back to the hand-over"),
            1u)
      << log_of();
  EXPECT_EQ(reports_in(record_dir() / "engine.reports").front()["bridge"], true);
  EXPECT_TRUE(wait_until([] { return !shows_boot_page(); }, std::chrono::seconds(10))) << "the boot page stayed";
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

// Another program listening on the engine's port at another address of the machine, as a development server
// bound to "localhost" often does at [::1]: a connection to 127.0.0.1:8901 never reaches it, so it does not keep
// the returning user from the engine's page, and it is asked for nothing.
TEST_F(WindowE2E, AProgramOnTheEnginesPortAtAnotherAddressDoesNotKeepTheWindowFromTheEngine) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path reports = record_dir() / "engine.reports";
  size_t shown = 0;
  for (const char* address : {"::1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    const int other = listen_at(address, 8901, 8);
    ASSERT_GE(other, 0) << "could not listen at " << address;
    const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
    EXPECT_TRUE(wait_until([&] { return reports_in(reports).size() > shown; }, std::chrono::seconds(60)))
        << "the engine's page was never shown\n" << log_of();
    shown = reports_in(reports).size();
    if (shown > 0) {
      EXPECT_EQ(reports_in(reports).back()["bridge"], true);
    }
    EXPECT_EQ(log_of().find("not proven ours"), std::string::npos) << log_of();
    pollfd asked{other, POLLIN, 0};
    EXPECT_EQ(::poll(&asked, 1, 0), 0) << "the other program was connected to";
    ::kill(shell, SIGTERM);
    EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
    ::close(other);
  }
}

// A session bus of the test's own, which the test can take away from the shell: its address and its pid.
std::pair<std::string, pid_t> start_session_bus() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string address;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(out[0]);
  return {address, pid};
}

// The side processes of the shell's stack, from their runtime locks.
std::vector<uint32_t> stack_pids(const fs::path& data_dir) {
  std::vector<uint32_t> pids;
  for (const char* run : {"ollama", "scheduler", "node-run", "engine"})
    if (auto lock = zelt::runtime::read_runtime_lock(data_dir / "run" / run / "runtime.lock"))
      pids.push_back(lock->pid);
  return pids;
}

// What is left of a shell that has ended: the side processes still running, and the locks it left.
std::vector<std::string> left_behind(const fs::path& data_dir, const std::vector<uint32_t>& stack) {
  std::vector<std::string> left;
  for (uint32_t pid : stack)
    if (platform::pid_is_alive(pid)) left.push_back("side process " + std::to_string(pid));
  for (const char* run : {"ollama", "scheduler", "node-run", "engine"})
    if (fs::exists(data_dir / "run" / run / "runtime.lock")) left.push_back(std::string("runtime lock of ") + run);
  if (fs::exists(data_dir / "instance.lock")) left.push_back("instance.lock");
  return left;
}

// However the shell ends while its window runs, its last word says why, and it ends as before: with 0, its stack
// stopped.
TEST_F(WindowE2E, EveryEndOfTheShellSaysWhy) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  struct Case {
    const char* name;
    std::string line;  // the start of the line that says why
    std::function<void(pid_t shell, pid_t bus)> end;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", "[tavrin] exit signal SIGTERM; exiting\n", [](pid_t shell, pid_t) { ::kill(shell, SIGTERM); }},
      {"SIGINT", "[tavrin] exit signal SIGINT; exiting\n", [](pid_t shell, pid_t) { ::kill(shell, SIGINT); }},
      // The terminal that started it closes.
      {"SIGHUP", "[tavrin] exit signal SIGHUP; exiting\n", [](pid_t shell, pid_t) { ::kill(shell, SIGHUP); }},
      {"window closed", "[tavrin] window main closed; exiting\n",
       [](pid_t, pid_t) { EXPECT_TRUE(ask_window_to_close(mapped_window())); }},
      {"session bus gone", "[tavrin] session bus connection closed (", [](pid_t, pid_t bus) { ::kill(bus, SIGKILL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [address, bus] = start_session_bus();
    ASSERT_GT(bus, 0);
    track(bus);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    const std::string log = std::string("shell-") + c.name + ".log";
    const pid_t shell = start_shell({{"DBUS_SESSION_BUS_ADDRESS", address}}, log);
    ASSERT_TRUE(wait_until([] { return mapped_window() != 0; }, std::chrono::seconds(60))) << log_of(log);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<uint32_t> stack = stack_pids(data_dir());
    EXPECT_EQ(stack.size(), 4u);
    c.end(shell, bus);
    EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of(log);
    EXPECT_EQ(log_count(log_of(log), c.line), 1u) << log_of(log);
    EXPECT_EQ(left_behind(data_dir(), stack), std::vector<std::string>{}) << log_of(log);
    ::kill(bus, SIGKILL);
    ::waitpid(bus, nullptr, 0);
    ASSERT_TRUE(wait_until([] { return mapped_window() == 0; }, std::chrono::seconds(10)));
  }
}

// The X server goes away (the desktop session ends) while the engine's page is shown. GDK would end the process at
// once; the shell stops its stack first and says why, and ends with GDK's status.
TEST_F(WindowE2E, ALostDisplayStopsTheStackAndSaysWhy) {
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}});
  ASSERT_TRUE(wait_until([&] { return !reports_in(record_dir() / "engine.reports").empty(); },
                         std::chrono::seconds(60)))
      << log_of();
  const std::vector<uint32_t> stack = stack_pids(data_dir());
  ASSERT_EQ(stack.size(), 4u);
  const std::string display = display_.name();
  display_.end();
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 1) << log_of();
  EXPECT_EQ(log_count(log_of(), "[tavrin] connection to display " + display + " lost; exiting\n"), 1u) << log_of();
  EXPECT_EQ(left_behind(data_dir(), stack), std::vector<std::string>{}) << log_of();
}

// The engine's shown page starts downloads without leaving itself, in every way a page can: a frame answered with an
// attachment, and links with a download attribute to an attachment, to a page, to a blob: and to a data: address.
// The user has files of the same names in HOME and in the download folder. The window writes no file the user did
// not choose: none is created, replaced or removed, a line names each download, and the page stays as it is. (The
// window goes to no blob: or data: address, so those two are refused before WebKit makes a download of them.)
struct DownloadFolder {
  const char* name;
  bool configured;  // user-dirs.dirs names ~/Downloads; otherwise WebKit's default is HOME itself
};

void PrintTo(const DownloadFolder& folder, std::ostream* os) { *os << folder.name; }

class WindowDownloadE2E : public WindowE2E, public ::testing::WithParamInterface<DownloadFolder> {};

// The regular files at the top of HOME (where WebKit saves without a download folder) and everything under
// ~/Downloads, with their content and modification time.
std::map<std::string, std::string> user_files(const fs::path& home) {
  std::map<std::string, std::string> files;
  auto add = [&](const fs::path& path) {
    const auto stamp = fs::last_write_time(path).time_since_epoch().count();
    files[fs::relative(path, home).string()] = read_text(path) + "\n@" + std::to_string(stamp);
  };
  for (const auto& entry : fs::directory_iterator(home))
    if (!entry.is_directory()) add(entry.path());
  if (fs::exists(home / "Downloads"))
    for (const auto& entry : fs::recursive_directory_iterator(home / "Downloads"))
      if (!entry.is_directory()) add(entry.path());
  return files;
}

TEST_P(WindowDownloadE2E, DownloadsThePageStartsAreCancelledAndNamedAndTheUsersFilesStay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const fs::path config = home() / ".config";
  fs::create_directories(config);
  if (GetParam().configured) std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  fs::create_directories(home() / "Downloads");
  for (const fs::path& folder : {home(), home() / "Downloads"}) {
    std::ofstream(folder / "board.csv") << "name,state\nmine,kept\n";
    std::ofstream(folder / "notes.txt") << "the user's own notes\n";
  }
  // The page starts its downloads once the engine answers "/go", which the test holds until it has looked.
  std::ofstream(record_dir() / "engine.hold_go").put('\n');
  const fs::path page = write_engine_page(home().parent_path(), "", R"(
addEventListener('load', () => requestAnimationFrame(() => setTimeout(async () => {
  await report({ phase: 'loaded' });
  await fetch('/go');
  const link = (href, name) => {
    const a = document.createElement('a');
    a.href = href;
    a.download = name;
    document.body.appendChild(a);
    a.click();
  };
  const frame = document.createElement('iframe');
  frame.src = '/export';
  document.body.appendChild(frame);
  // One at a time: a link's download starts as a navigation, which the next one would replace.
  const pause = () => new Promise((done) => setTimeout(done, 1000));
  await pause();
  link('/export', '');
  await pause();
  link('/notes.html', 'notes.txt');
  await pause();
  link(URL.createObjectURL(new Blob(['name,state\nmine,lost\n'], { type: 'text/csv' })), 'board.csv');
  await pause();
  link('data:text/plain,overwritten', 'notes.txt');
  await pause();
  report({ phase: 'stayed' });
}, 500)));)");
  const pid_t shell = start_shell({{"STANDIN_PAGE", page.string()}, {"XDG_CONFIG_HOME", config.string()}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  const auto before = user_files(home());
  fs::remove(record_dir() / "engine.hold_go");

  const std::regex refused(
      R"(\[tavrin\] the engine's page asked for (\S+), which answered with a download \(([^)]*)\); )"
      R"(not saved, the page stays)");
  std::multiset<std::string> named;
  const auto all_named = [&] {
    named.clear();
    for (const std::string& line : log_lines()) {
      std::smatch m;
      if (std::regex_match(line, m, refused))
        named.insert(std::regex_replace(m[1].str(), std::regex("^blob:(.*/)[0-9a-f-]+$"), "blob:$1*") + " " +
                     m[2].str());
    }
    return named.size() >= 3 && reports_in(reports).size() >= 2;
  };
  EXPECT_TRUE(wait_until(all_named, std::chrono::seconds(15))) << log_of();
  // Room for a write that would come late.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  all_named();
  for (const std::string engines :
       {"http://127.0.0.1:8901/export text/csv", "http://127.0.0.1:8901/notes.html text/html"})
    EXPECT_EQ(named.count(engines), engines.ends_with("csv") ? 2u : 1u) << engines << "\n" << log_of();
  for (const std::string& line : named) {
    EXPECT_TRUE(line.starts_with("http://127.0.0.1:8901/") || line == "blob:http://127.0.0.1:8901/* text/csv" ||
                line == "data:text/plain,… text/plain")
        << line;
  }
  EXPECT_EQ(user_files(home()), before);
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    const std::string name = entry.path().filename().string();
    if (name.find("board") != std::string::npos || name.find("notes") != std::string::npos ||
        name.find("download") != std::string::npos) {
      EXPECT_TRUE(before.contains(fs::relative(entry.path(), home()).string())) << "written: " << entry.path();
    }
  }
  const auto seen = reports_in(reports);
  ASSERT_EQ(seen.size(), 2u) << read_text(reports) << log_of();
  EXPECT_EQ(seen[1]["phase"], "stayed");
  EXPECT_EQ(seen[1]["document"], seen[0]["document"]) << "another document said it stayed";
  EXPECT_EQ(seen[1]["bridge"], true);
  EXPECT_EQ(engine_requests(record_dir()), 1) << "the page was loaded again\n" << log_of();
  EXPECT_EQ(log_of().find("going back to the hand-over"), std::string::npos) << log_of();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowDownloadE2E,
                         ::testing::Values(DownloadFolder{"DownloadFolder", true},
                                           DownloadFolder{"NoDownloadFolder", false}),
                         row_name);

// A shell started with an exit signal ignored (nohup ignores SIGHUP, a non-interactive shell's `&` ignores SIGINT)
// leaves it ignored, during start-up and once its page is shown; SIGTERM still ends it, with its stack.
struct IgnoredSignal {
  const char* name;
  int number;
};

void PrintTo(const IgnoredSignal& signal, std::ostream* os) { *os << signal.name; }

class WindowIgnoredSignalE2E : public WindowE2E, public ::testing::WithParamInterface<IgnoredSignal> {};

TEST_P(WindowIgnoredSignalE2E, ASignalIgnoredAtStartStaysIgnored) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const int ignored = GetParam().number;
  const pid_t shell =
      start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}}, Start{.ignored = {ignored}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("[tavrin] started ollama") != std::string::npos; },
                         std::chrono::seconds(30)))
      << log_of();
  ::kill(shell, ignored);  // during start-up
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();
  const std::vector<uint32_t> stack = stack_pids(data_dir());
  EXPECT_EQ(stack.size(), 4u);
  ::kill(shell, ignored);  // with the page shown
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::waitpid(shell, nullptr, WNOHANG), 0) << "the shell ended\n" << log_of();
  for (uint32_t pid : stack) EXPECT_TRUE(platform::pid_is_alive(pid)) << pid;
  // The side processes start with every signal at its default, as before.
  for (const char* role : kStackRoles) EXPECT_FALSE(started_ignoring(role, ignored)) << role;

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
  EXPECT_EQ(log_count(log_of(), "[tavrin] exit signal SIGTERM; exiting\n"), 1u) << log_of();
  EXPECT_EQ(log_count(log_of(), std::string("exit signal ") + GetParam().name), 0u) << log_of();
  EXPECT_EQ(left_behind(data_dir(), stack), std::vector<std::string>{}) << log_of();
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowIgnoredSignalE2E,
                         ::testing::Values(IgnoredSignal{"SIGHUP", SIGHUP}, IgnoredSignal{"SIGINT", SIGINT}), row_name);

// The reader of the shell's output goes away after three lines (`tavrin 2>&1 | head -n 3`): the shell's next line
// has nowhere to go, which is no reason to end. It shows its page, and SIGTERM ends it with its stack; its side
// processes keep SIGPIPE at its default.
TEST_F(WindowE2E, AShellWhoseOutputNobodyReadsShowsItsPageAndStopsItsStack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t shell =
      start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/engine_probe.html"}}, Start{.stderr_fd = out[1]});
  ::close(out[1]);
  EXPECT_EQ(read_lines_then_close(out[0], 3), 3u);

  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty() || ::waitpid(shell, nullptr, WNOHANG) != 0; },
                         std::chrono::seconds(90)));
  ASSERT_FALSE(reports_in(reports).empty()) << "the shell ended before its page was shown";
  const std::vector<uint32_t> stack = stack_pids(data_dir());
  EXPECT_EQ(stack.size(), 4u);
  EXPECT_TRUE(ignores(static_cast<uint32_t>(shell), SIGPIPE));
  for (const char* role : kStackRoles) EXPECT_FALSE(started_ignoring(role, SIGPIPE)) << role;

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0);
  EXPECT_EQ(left_behind(data_dir(), stack), std::vector<std::string>{});
}

// The values of _NET_WM_ICON on the window titled "Tavrin": width, height, then one ARGB value per pixel.
std::vector<uint64_t> window_icon_property() {
  FILE* pipe = popen("xprop -name Tavrin -notype -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>&1", "r");
  if (!pipe) return {};
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  pclose(pipe);
  std::vector<uint64_t> values;
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return values;
  std::istringstream numbers(text.substr(equals + 1));
  for (std::string item; std::getline(numbers, item, ',');) {
    try {
      values.push_back(std::stoull(item));
    } catch (const std::exception&) {
      return {};
    }
  }
  return values;
}

TEST_F(WindowE2E, TheWindowCarriesTheConfiguredIconAndBackground) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/blank.html"}});
  const fs::path reports = record_dir() / "engine.reports";
  ASSERT_TRUE(wait_until([&] { return !reports_in(reports).empty(); }, std::chrono::seconds(90))) << log_of();

  // A page that paints nothing shows the window's background colour, 0b1220 (not the local page's 0a1220).
  std::optional<ScreenStats> screen;
  EXPECT_TRUE(wait_until(
      [&] {
        screen = screenshot_stats();
        return screen && screen->share_of(0x0b1220) > 0.5;
      },
      std::chrono::seconds(20)))
      << "share of 0b1220: " << (screen ? screen->share_of(0x0b1220) : -1.0);

  // A 16 x 16 icon: transparent corners, the navy square inside (ARGB).
  const std::vector<uint64_t> icon = window_icon_property();
  ASSERT_EQ(icon.size(), 2u + 16 * 16) << "xprop gave " << icon.size() << " values";
  EXPECT_EQ(icon[0], 16u);
  EXPECT_EQ(icon[1], 16u);
  EXPECT_EQ(icon[2], 0u) << "top-left corner";
  EXPECT_EQ(icon[2 + 8 * 16 + 8], 0xff142240u) << "centre";

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of();
}

}  // namespace
}  // namespace tavrin::testing
