// The real windowed shell reads (and on its first start creates) the node keys in the session's keyring.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>

#include "e2e/shell_fixture.h"
#include "support/run_command.h"
#include "support/wait.h"

namespace tavrin::testing {
namespace {

// The lookup prints the stored secret for this service and account; the clear form removes it.
// Both go through run_command, and the clear's output is always discarded.
const std::string kLookup = "secret-tool lookup service dormiq account node-keys-v1";
const std::string kClear = "secret-tool clear service dormiq account node-keys-v1";

class KeystoreE2E : public ShellFixture {
 protected:
  // The keyring entry is cleared before the base TearDown kills the remaining processes, so the
  // next test starts with no node keys.
  void TearDown() override {
    (void)run_command(kClear);
    ShellFixture::TearDown();
  }

  // Starts the shell, waits for the late-arrival worker's line and stops the shell; returns the log lines.
  std::vector<std::string> start_and_stop(const std::string& log_name) {
    const pid_t shell = start_shell({}, log_name);
    // Waits up to 60 s for the worker line. The search includes the trailing newline, so a
    // half-written line does not count.
    const bool arrived = wait_until(
        [&] { return log_of(log_name).find("[tavrin] keystore_late_arrival_worker_started\n") != std::string::npos; },
        std::chrono::seconds(60));
    EXPECT_TRUE(arrived) << log_of(log_name);
    ::kill(shell, SIGTERM);
    // SIGTERM must end the shell with status 0 within 15 s. wait_shell gives -1 on time-out and
    // 128 plus the signal number when a signal ended it.
    EXPECT_EQ(wait_shell(shell, std::chrono::seconds(15)), 0) << log_of(log_name);
    return log_lines(log_name);
  }
};

TEST_F(KeystoreE2E, FirstStartCreatesTheEntryAndTheNextStartReusesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  (void)run_command(kClear);

  // The entry was cleared just above, so this first run has to create the keys.
  const auto first = start_and_stop("first.log");
  const std::regex completed(
      R"(\[tavrin\] keystore_read_completed elapsed_ms=\d+ source=os_keystore keys_installed=true)");
  // Returns the index of the first matching line, or lines.size() when none matches. An absent
  // line therefore sorts after every present one; two absent lines tie, and a tie fails EXPECT_LT.
  auto position = [&](const std::vector<std::string>& lines, auto matches) {
    return std::find_if(lines.begin(), lines.end(), matches) - lines.begin();
  };
  const auto started_at = position(first, [](const std::string& l) {
    return l ==
           "[tavrin] keystore_read_started thread=qz-keystore service=dormiq account=node-keys-v1 blocking=false "
           "on_thread=background note=boot_never_waits_for_this";
  });
  const auto completed_at = position(first, [&](const std::string& l) { return std::regex_match(l, completed); });
  const auto worker_at =
      position(first, [](const std::string& l) { return l == "[tavrin] keystore_late_arrival_worker_started"; });
  // Without the worker line, the order checks below would compare meaningless indexes.
  ASSERT_LT(worker_at, static_cast<std::ptrdiff_t>(first.size())) << log_of("first.log");
  EXPECT_LT(started_at, completed_at);
  EXPECT_LT(completed_at, worker_at);
  for (const auto& line : first) EXPECT_EQ(line.find("keystore_read_blocked"), std::string::npos) << line;

  const std::string entry = run_command(kLookup);
  // Requires compact JSON with these four keys in this order and no spaces. Each value is an array
  // of exactly 32 numbers of 1 to 3 digits: 31 "n," items followed by one final n.
  const std::regex compact(
      R"(\{"box_private":\[(\d{1,3},){31}\d{1,3}\],"box_public":\[(\d{1,3},){31}\d{1,3}\],)"
      R"("sign_private":\[(\d{1,3},){31}\d{1,3}\],"sign_public":\[(\d{1,3},){31}\d{1,3}\]\})");
  EXPECT_TRUE(std::regex_match(entry, compact)) << entry;
  EXPECT_FALSE(std::filesystem::exists(home() / ".dormiq"));
  // The keys stay in memory: the settings file never carries them.
  for (const auto& file : std::filesystem::recursive_directory_iterator(home())) {
    if (!file.is_regular_file()) continue;
    EXPECT_EQ(read_text(file.path()).find("sign_private"), std::string::npos) << file.path();
  }

  const auto second = start_and_stop("second.log");
  EXPECT_LT(position(second, [&](const std::string& l) { return std::regex_match(l, completed); }),
            static_cast<std::ptrdiff_t>(second.size()))
      << log_of("second.log");
  // An identical entry after the second start shows the keys were reused, not made again.
  EXPECT_EQ(run_command(kLookup), entry);
}

}  // namespace
}  // namespace tavrin::testing
