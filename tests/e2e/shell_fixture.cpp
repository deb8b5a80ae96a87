#include "e2e/shell_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "state/app_settings.h"
#include "support/ports.h"

// The test process's own environment, copied whole as the base of each shell's environment.
extern char** environ;

namespace tavrin::testing {
namespace fs = std::filesystem;

namespace {

void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Read, write and execute for the owner only, so the copied file can be run.
  fs::permissions(to, fs::perms::owner_all);
}

}  // namespace

void ShellFixture::SetUp() {
  const fs::path built = TAVRIN_INSTALL_DIR;
  copy_executable(built / "tavrin", install_dir() / "tavrin");
  copy_executable(built / "libtavrin-window.so", install_dir() / "libtavrin-window.so");
  copy_executable(built / "ollama-runtime/ollama", install_dir() / "ollama-runtime/ollama");
  copy_executable(built / "qz-engine/qz-engine", install_dir() / "qz-engine/qz-engine");
  fs::create_directories(home());
  fs::create_directories(record_dir());
}

void ShellFixture::plant_signed_in_user_with_models() {
  // An access token that expires in 2100, so no refresh is attempted.
  const nlohmann::json session = {
      {"user_id", "user-1"},
      {"org_id", "org-1"},
      {"access_token", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6InVzZXItMSJ9.sig"},
      {"refresh_token", "refresh-1"}};
  fs::create_directories(data_dir());
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // narrowed to 0600.
  std::ofstream(data_dir() / "rirave_session.json") << session.dump(2);
  fs::permissions(data_dir() / "rirave_session.json", fs::perms::owner_read | fs::perms::owner_write);

  AppSettings settings;
  settings.models_ready = true;
  const fs::path store = xdg_data_home() / "com.pellisk.tavrin.cabrane";
  fs::create_directories(store);
  // The settings value is stored under a "settings" key, next to the session in the same data
  // home.
  std::ofstream(store / "tavrin.settings.json") << nlohmann::json{{"settings", app_settings_to_value(settings)}}.dump();
  fs::permissions(store / "tavrin.settings.json", fs::perms::owner_read | fs::perms::owner_write);
  // Tells TearDown to clear the keyring entry that the shell may have filled from this file.
  planted_session_ = true;
}

void ShellFixture::TearDown() {
  // The shell may have copied the planted session into the test session's keyring; leave it as it was. (The tool
  // exits 1 when there was nothing to clear.)
  if (planted_session_ && std::system("secret-tool clear service com.pellisk.tavrin account rirave-session") < 0) {
    ADD_FAILURE() << "secret-tool could not be run";
  }
  std::vector<pid_t> all = tracked_;
  for (const char* role : {"ollama", "scheduler", "node", "engine", "grandchild"})
    for (pid_t pid : pids_of(role)) all.push_back(pid);
  for (pid_t pid : all) ::kill(pid, SIGKILL);
  for (pid_t pid : tracked_) ::waitpid(pid, nullptr, 0);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

pid_t ShellFixture::start_shell(const std::map<std::string, std::string>& extra, const std::string& log_name) {
  return start_shell(extra, Start{.log_name = log_name});
}

pid_t ShellFixture::start_shell(const std::map<std::string, std::string>& extra, const Start& how) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Splits at the first '=', so a value that itself contains '=' is kept whole.
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home().string();
  env["XDG_DATA_HOME"] = xdg_data_home().string();
  env["STANDIN_RECORD_DIR"] = record_dir().string();
  // These variables are dropped so the outer environment cannot redirect the shell. extra is
  // applied afterwards, so a test can still set them.
  for (const char* drop : {"QZ_COLLISION_PROBE", "QZ_STACK_ONLY", "QZ_SCHEDULER_BIND_HOST", "QZ_OLLAMA_IGPU",
                           "TAVRIN_LOCAL_MODE", "QZ_QUARN_URL", "ZELT_UPDATE_MANIFEST_URL", "STANDIN_MODE"})
    env.erase(drop);
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_strings;
  // env_strings and envp are built before the fork and outlive it, because envp points into the
  // strings' buffers.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = (install_dir() / "tavrin").string();
  const std::string log_path = (root_.path() / how.log_name).string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  // Everything the child needs is made before the fork: it only sets its signals and descriptors, then execs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction at_default {}, ignore {};
    at_default.sa_handler = SIG_DFL;
    ignore.sa_handler = SIG_IGN;
    // Every signal from 1 to NSIG-1 is set, so dispositions inherited from the test process do not
    // reach the shell.
    for (int signal = 1; signal < NSIG; ++signal) {
      const bool ignored = std::find(how.ignored.begin(), how.ignored.end(), signal) != how.ignored.end();
      ::sigaction(signal, ignored ? &ignore : &at_default, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    // Without stderr_fd, the log is truncated at each start, so a log holds only the last run
    // under that name.
    const int err = how.stderr_fd >= 0 ? how.stderr_fd : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any setup failure exits with 127, the same status a failed execve gives. _exit keeps the
    // child from running the test process's exit handlers.
    if (in < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
    // The originals are closed only above 2, so a descriptor that open returned as 0 or 2 is not
    // closed after dup2.
    for (const int fd : {in, err})
      if (fd > STDERR_FILENO) ::close(fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
  // Only a forked child is tracked. A failed fork returns -1, which EXPECT_GT has already
  // reported.
  if (pid > 0) track(pid);
  return pid;
}

int ShellFixture::wait_shell(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the shell runs, so the loop polls every 10 ms until the
    // deadline.
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
      // On Linux, ru_maxrss is in kilobytes.
      last_max_rss_kb_ = usage.ru_maxrss;
      std::erase(tracked_, pid);
      // Example: death by SIGTERM (15) gives 143. On time-out the pid stays in tracked_, so
      // TearDown still kills it.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ShellFixture::end_standins() {
  for (const char* role : {"ollama", "scheduler", "node", "engine", "grandchild"}) {
    for (pid_t pid : pids_of(role)) ::kill(pid, SIGKILL);
    // The records are removed so that pids_of and record_of afterwards see only later starts.
    fs::remove(record_dir() / (std::string(role) + ".pids"));
    fs::remove(record_dir() / (std::string(role) + ".json"));
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // The fixed ports must be free before the next start.
  for (uint16_t port : {8901, 9000, 9100}) {
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (!taken) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

ShellFixture::Run ShellFixture::run_shell(const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
  pid_t pid = start_shell(env);
  Run run;
  // run_shell always logs to shell.log and reads that log back even when wait_shell timed out and
  // returned -1.
  run.exit_code = wait_shell(pid, timeout);
  run.log = log_of();
  return run;
}

std::string ShellFixture::log_of(const std::string& log_name) const { return read_text(root_.path() / log_name); }

std::vector<std::string> ShellFixture::log_lines(const std::string& log_name) const {
  std::vector<std::string> lines;
  std::istringstream in(log_of(log_name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<nlohmann::json> ShellFixture::record_of(const std::string& role) const {
  const fs::path p = record_dir() / (role + ".json");
  if (!fs::exists(p)) return std::nullopt;
  // nlohmann::json::parse throws on a malformed record.
  return nlohmann::json::parse(read_text(p));
}

std::vector<pid_t> ShellFixture::pids_of(const std::string& role) const {
  std::vector<pid_t> pids;
  std::ifstream in(record_dir() / (role + ".pids"));
  // Reads whitespace-separated pids; a missing file gives an empty list.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<std::pair<std::string, std::string>> ShellFixture::env_of(const std::string& role) const {
  std::vector<std::pair<std::string, std::string>> env;
  if (auto rec = record_of(role))
    for (const auto& pair : (*rec)["env"]) env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return env;
}

size_t read_lines_then_close(int fd, size_t lines) {
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Reads one byte at a time with 100 ms polls, so the one-minute deadline is checked even while
  // no data comes.
  while (seen < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;  // every writer has gone
    // Only newlines are counted, so a final line without a newline does not count.
    seen += c == '\n';
  }
  ::close(fd);
  return seen;
}

bool ignores(uint32_t pid, int signal) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
  ADD_FAILURE() << "no SigIgn line for process " << pid;
  return false;
}

bool ShellFixture::started_ignoring(const std::string& role, int signal) const {
  const auto rec = record_of(role);
  if (!rec || !rec->contains("ignored_signals")) {
    ADD_FAILURE() << "no record of the signals " << role << " started with";
    return false;
  }
  const auto& ignored = (*rec)["ignored_signals"];
  // Each element of the JSON array is compared with the int signal.
  return std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
}

// fd_ is negative when listen_on_loopback fails, which ok() reports. 16 is passed as its second
// argument.
ForeignListener::ForeignListener(uint16_t port) : fd_(listen_on_loopback(port, 16)) {}

ForeignListener::~ForeignListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrin::testing
