// The real windowed shell, signed out, with a session copy that no reader may take whole. The boot page reads
// the session at once (refresh_session, get_login_state) and the refresh loop reads it at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/private_display.h"
#include "e2e/shell_fixture.h"
#include "support/hostile_files.h"
#include "support/scoped_env.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// 'Z' or 'X' once the process has ended but is not yet reaped; '\0' when it is gone.
char process_state(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.size() > 7 ? line[7] : '\0';
  }
  return '\0';
}

class SessionCopyE2E : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_FALSE(display_.name().empty()) << "no X server could be started";
    on_display_.emplace("DISPLAY", display_.name());
  }

  // Runs the shell for 20 s over the hostile copy: it stays up and small, and SIGTERM ends it.
  void shell_survives(HostileFile kind) {
    make_hostile_file(kind, data_dir() / "rirave_session.json");
    const pid_t shell = start_shell({{"STANDIN_PAGE", TAVRIN_TEST_PAGES "/blank.html"}});
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool alive = true;
    while (alive && std::chrono::steady_clock::now() < until) {
      const char state = process_state(shell);
      alive = state != '\0' && state != 'Z' && state != 'X';
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(alive) << log_of();
    ::kill(shell, SIGTERM);
    EXPECT_EQ(wait_shell(shell, 15s), 0) << log_of();
    EXPECT_LT(last_max_rss_kb(), 600 * 1024) << "peak resident kB";
    // The copy was met and refused, not skipped.
    EXPECT_NE(log_of().find("[tavrin] engine session file unreadable: "), std::string::npos) << log_of();
  }

  PrivateDisplay display_;
  std::optional<ScopedEnv> on_display_;
};

TEST_F(SessionCopyE2E, FifoAsTheSessionCopy) { shell_survives(HostileFile::Fifo); }

TEST_F(SessionCopyE2E, LinkToDevZeroAsTheSessionCopy) { shell_survives(HostileFile::LinkToDevZero); }

}  // namespace
}  // namespace tavrin::testing
