#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tavrin::testing {

// The built shell and stand-ins copied into a temporary install folder, with a temporary HOME. Every process
// the test starts (the shell, and every stand-in that recorded itself) is killed when the fixture ends.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Run {
    int exit_code = -1;
    std::string log;  // what the shell wrote to stderr
  };

  // How the shell is started, besides its environment. Every signal it does not start ignored is at its default,
  // whatever the test process inherited, and none is blocked.
  struct Start {
    std::string log_name = "shell.log";
    std::vector<int> ignored{};  // signals it starts with ignored, as nohup ignores SIGHUP
    int stderr_fd = -1;          // its stderr instead of the log file (the caller keeps and closes it)
  };
  // Starts the shell in the background with extra environment; its stderr goes to a file.
  pid_t start_shell(const std::map<std::string, std::string>& env = {}, const std::string& log_name = "shell.log");
  pid_t start_shell(const std::map<std::string, std::string>& env, const Start& how);
  // Runs the shell to its end (with a time-out) and returns its exit code and log.
  Run run_shell(const std::map<std::string, std::string>& env = {}, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for a started shell to end; -1 on time-out. Keeps the peak resident memory of the shell.
  int wait_shell(pid_t pid, std::chrono::milliseconds timeout);
  long last_max_rss_kb() const { return last_max_rss_kb_; }
  // Kills every stand-in recorded so far (and its record) and waits until the fixed ports are free again.
  void end_standins();
  std::string log_of(const std::string& log_name = "shell.log") const;
  // Log lines without the "[tavrin] " prefix check: the whole lines.
  std::vector<std::string> log_lines(const std::string& log_name = "shell.log") const;

  std::filesystem::path data_dir() const { return home() / "Library/Application Support/Tavrin"; }
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path install_dir() const { return root_.path() / "install"; }
  std::filesystem::path record_dir() const { return root_.path() / "records"; }

  // What a stand-in role recorded at its last start, and the pids of all its starts.
  std::optional<nlohmann::json> record_of(const std::string& role) const;
  std::vector<pid_t> pids_of(const std::string& role) const;
  std::vector<std::pair<std::string, std::string>> env_of(const std::string& role) const;
  // Whether a stand-in role was started (at its last start) with `signal` ignored.
  bool started_ignoring(const std::string& role, int signal) const;

  // A returning user whose models are ready: a stored session (the engine's mirror file, which the shell copies
  // into the keyring at its first read; cleared again when the fixture ends) and a settings record with
  // `models_ready`, so the boot page goes straight to the hand-over.
  void plant_signed_in_user_with_models();
  std::filesystem::path xdg_data_home() const { return home() / ".local/share"; }

  // Starts a process of ours that the fixture also ends.
  void track(pid_t pid) { tracked_.push_back(pid); }

 private:
  TempDir root_;
  std::vector<pid_t> tracked_;
  long last_max_rss_kb_ = 0;
  bool planted_session_ = false;
};

// Reads from `fd` until `lines` whole lines have come (or its writers have gone, or a minute has passed), then
// closes it, as `| head -n LINES` does; returns how many lines came.
size_t read_lines_then_close(int fd, size_t lines);

// Whether process `pid` ignores `signal` (its SigIgn mask in /proc).
bool ignores(uint32_t pid, int signal);

// The roles of the shell's stack, as the stand-ins record themselves.
inline constexpr const char* kStackRoles[] = {"ollama", "scheduler", "node", "engine"};

// A listener on 127.0.0.1:port held by this test process (a "foreign" program to the shell).
class ForeignListener {
 public:
  explicit ForeignListener(uint16_t port);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tavrin::testing
