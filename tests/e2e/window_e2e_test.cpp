// The real windowed shell under Xvfb against the stand-ins.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/shell_fixture.h"
#include "platform/process.h"
#include "support/screenshot.h"
#include "support/wait.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

class WindowE2E : public ShellFixture {};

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

  // What the window shows is a page, not an empty surface.
  auto screen = screenshot_stats(std::getenv("TAVRIN_SCREENSHOT") ? std::optional<fs::path>(std::getenv("TAVRIN_SCREENSHOT")) : std::nullopt);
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

}  // namespace
}  // namespace tavrin::testing
