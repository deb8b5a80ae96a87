// The real shell against the stand-ins in a temporary install folder and HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

extern char** environ;

#include "common/time.h"
#include "e2e/shell_fixture.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using zelt::runtime::read_runtime_lock;

const char* const kRunNames[] = {"ollama", "scheduler", "node-run", "engine"};

// Under AddressSanitizer a windowed shell takes longer to leave once its stack is stopped: GTK's and WebKit's
// teardown run instrumented, and the leak check runs at exit. The bounds on how long an exit takes allow for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kExitAllowance{1500};
#else
constexpr std::chrono::milliseconds kExitAllowance{0};
#endif

// The last `n` entries of a recorded environment: the plan's variables and the instance id come last.
Env tail(const Env& env, size_t n) { return Env(env.end() - static_cast<long>(std::min(n, env.size())), env.end()); }

std::string env_value_of(const Env& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return "<unset>";
}

class StackE2E : public ShellFixture {
 protected:
  fs::path lock_of(const char* run_name) const { return data_dir() / "run" / run_name / "runtime.lock"; }
};

TEST_F(StackE2E, ProbeOnCleanPortsStartsTheWholeStack) {
  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.log;

  // Four start lines in plan order, each ready.
  std::vector<std::string> started;
  for (const auto& line : log_lines())
    if (line.starts_with("[tavrin] started ")) started.push_back(line);
  ASSERT_EQ(started.size(), 4u) << run.log;
  const std::vector<std::string> names = {"ollama", "scheduler", "node", "engine"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(started[i]);
    EXPECT_TRUE(std::regex_match(started[i], std::regex("\\[tavrin\\] started " + names[i] +
                                                        " \\(pid=\\d+, port=\\d+\\) ready=true")));
  }

  const std::string state = read_text(data_dir() / "run" / "composition_state.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      state, m,
      std::regex(R"re(\{"schema_version":1,"composition_id":"(qz-\d+)","state":"ENGINE_READY","occurred_at":\d+(\.\d+)?,)re"
                 R"re("component":"shell","typed_reason":"","retryable":false,)re"
                 R"re("build_identity":\{"app_version":"0\.1\.0","engine":"qz-engine"\}\})re")))
      << state;
  const std::string composition_id = m[1];

  for (const char* run_name : kRunNames) {
    SCOPED_TRACE(run_name);
    EXPECT_TRUE(read_runtime_lock(lock_of(run_name)));
  }

  const std::string data = data_dir().string();
  const Env model_env = env_of("ollama");
  const std::string host = env_value_of(model_env, "OLLAMA_HOST");
  ASSERT_TRUE(host.starts_with("127.0.0.1:")) << host;
  const std::string model_port = host.substr(10);
  const std::string model_url = "http://127.0.0.1:" + model_port;
  EXPECT_EQ(tail(model_env, 7), (Env{{"OLLAMA_HOST", host},
                                     {"OLLAMA_MODELS", data + "/models"},
                                     {"OLLAMA_NO_CLOUD", "1"},
                                     {"OLLAMA_MAX_LOADED_MODELS", "2"},
                                     {"OLLAMA_NUM_PARALLEL", "1"},
                                     {"OLLAMA_IGPU_ENABLE", "1"},
                                     {"ZELTMORA_RUNTIME_INSTANCE_ID", read_runtime_lock(lock_of("ollama"))->runtime_instance_id}}));
  EXPECT_EQ((*record_of("ollama"))["argv"], nlohmann::json({"serve"}));
  EXPECT_EQ((*record_of("ollama"))["cwd"], (install_dir() / "ollama-runtime").string());

  EXPECT_EQ(tail(env_of("scheduler"), 4),
            (Env{{"PYTHONDONTWRITEBYTECODE", "1"},
                 {"ZELT_SCHEDULER_DB", data + "/scheduler.db"},
                 {"QZ_SCHEDULER_BIND_HOST", "127.0.0.1"},
                 {"ZELTMORA_RUNTIME_INSTANCE_ID", read_runtime_lock(lock_of("scheduler"))->runtime_instance_id}}));
  EXPECT_EQ(tail(env_of("node"), 6),
            (Env{{"PYTHONDONTWRITEBYTECODE", "1"},
                 {"ZELT_SCHEDULER_DB", data + "/scheduler.db"},
                 {"ZELT_OLLAMA_URL", model_url},
                 {"ZELT_TRANSPORT", "pull"},
                 {"ZELT_HOME", data + "/node"},
                 {"ZELTMORA_RUNTIME_INSTANCE_ID", read_runtime_lock(lock_of("node-run"))->runtime_instance_id}}));
  const Env engine_env = env_of("engine");
  const std::string quarn = env_value_of(engine_env, "ZELTQUARN_URL");
  EXPECT_EQ(tail(engine_env, 13),
            (Env{{"PYTHONDONTWRITEBYTECODE", "1"},
                 {"ZELT_SCHEDULER_URL", "http://127.0.0.1:9000"},
                 {"ZELT_OLLAMA_URL", model_url},
                 {"PYTHONUTF8", "1"},
                 {"PYTHONIOENCODING", "utf-8:replace"},
                 {"ZELTQUARN_URL", quarn},
                 {"ZELT_GATEWAY_URL", quarn},
                 {"ZELT_COMPOSITION_RUN_DIR", data + "/run"},
                 {"ZELT_COMPOSITION_STATE_PATH", data + "/run/composition_state.json"},
                 {"ZELT_COMPOSITION_ID", composition_id},
                 {"ZELT_UPDATE_MANIFEST_URL", "https://downloads.dormiq.net/Tavrin/linux-x86_64/public/latest.json"},
                 {"ZELT_RESIDENCY_CAP", "2"},
                 {"ZELTMORA_RUNTIME_INSTANCE_ID", read_runtime_lock(lock_of("engine"))->runtime_instance_id}}));
  EXPECT_TRUE(quarn.starts_with("https://")) << quarn;
  EXPECT_EQ(env_value_of(engine_env, "PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_TRUE(fs::exists(data_dir() / "instance.lock"));  // the probe leaves its lock in place
}

TEST_F(StackE2E, ProbeRefusesForeignListeners) {
  ForeignListener scheduler(9000), node(9100);
  ASSERT_TRUE(scheduler.ok() && node.ok());
  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}});
  EXPECT_EQ(run.exit_code, 2) << run.log;
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[tavrin] PORT COLLISION: 127.0.0.1:9000 occupied by a foreign process (not our scheduler lockfile)",
                             "[tavrin] PORT COLLISION: 127.0.0.1:9100 occupied by a foreign process (not our node-run lockfile)",
                             "[tavrin] refusing to start stack — foreign squatters on port(s) [9000, 9100]"}));
  EXPECT_EQ(read_text(data_dir() / "port_collision.json"),
            R"({"ports":[9000, 9100],"message":"fixed loopback port(s) occupied by a foreign process — refusing to impersonate an old UI"})");
  for (const char* role : {"ollama", "scheduler", "node", "engine"}) EXPECT_FALSE(record_of(role)) << role;
  EXPECT_FALSE(fs::exists(data_dir() / "run" / "composition_state.json"));
}

TEST_F(StackE2E, SchedulerThatNeverListensDegradesTheStack) {
  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}, {"STANDIN_MODE_SCHEDULER", "never_listen"}});
  ASSERT_EQ(run.exit_code, 0) << run.log;
  EXPECT_NE(run.log.find(") ready=false\n"), std::string::npos) << run.log;
  const std::string state = read_text(data_dir() / "run" / "composition_state.json");
  EXPECT_NE(state.find(R"("state":"DEGRADED")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("typed_reason":"stack_not_ready:scheduler=false,node=true,cabrane=true","retryable":true)"),
            std::string::npos)
      << state;
}

TEST_F(StackE2E, OwnedEngineOn8901IsReused) {
  // An engine of ours already serves 8901 and its lock says so. The previous test's engine may still be
  // letting go of the port: wait for it to be free first.
  ASSERT_TRUE(wait_until([] { return !platform::tcp_connect("127.0.0.1", 8901, std::chrono::milliseconds(200)); }));
  pid_t engine = fork();
  if (engine == 0) {
    const std::string exe = (install_dir() / "qz-engine/qz-engine").string();
    execl(exe.c_str(), exe.c_str(), "8901", static_cast<char*>(nullptr));
    _exit(127);
  }
  track(engine);
  ASSERT_TRUE(wait_until([&] {
    return platform::pid_is_alive(static_cast<uint32_t>(engine)) &&
           platform::tcp_connect("127.0.0.1", 8901, std::chrono::milliseconds(200));
  }));
  fs::create_directories(lock_of("engine").parent_path());
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(zelt::runtime::write_runtime_lock(
      {static_cast<uint32_t>(engine), 8901, (install_dir() / "qz-engine/qz-engine").string(), "0.1.0",
       format_rfc3339_millis(now), "reused-id"},
      lock_of("engine")));

  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[tavrin] cabrane already live on 8901 (owned); reusing"});
  EXPECT_FALSE(fs::exists(data_dir() / "run" / "composition_state.json"));
  EXPECT_EQ(pids_of("scheduler").size(), 0u);
}

TEST_F(StackE2E, SecondLaunchDefersToTheRunningShell) {
  const pid_t first = start_shell({{"QZ_STACK_ONLY", "1"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("supervising stack headless") != std::string::npos; },
                         std::chrono::seconds(30)));
  const auto starts_before = pids_of("engine").size();

  const pid_t second = start_shell({{"QZ_STACK_ONLY", "1"}}, "second.log");
  EXPECT_EQ(wait_shell(second, std::chrono::seconds(10)), 0);
  EXPECT_EQ(log_lines("second.log"),
            std::vector<std::string>{"[tavrin] another instance is already running (pid " + std::to_string(first) +
                                     ") — activating it and exiting without touching anything"});
  EXPECT_EQ(pids_of("engine").size(), starts_before);
}

TEST_F(StackE2E, HeadlessSweepRestartsAKilledSideProcess) {
  start_shell({{"QZ_STACK_ONLY", "1"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("supervising stack headless") != std::string::npos; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(read_text(data_dir() / "sleep_wake.json").find(R"({"state":"running","updated_at":)"), 0u);
  const auto old_lock = read_runtime_lock(lock_of("node-run"));
  ASSERT_TRUE(old_lock);
  ::kill(static_cast<pid_t>(old_lock->pid), SIGKILL);

  ASSERT_TRUE(wait_until([&] { return log_of().find("[tavrin] resweep: restarting node\n") != std::string::npos; },
                         std::chrono::seconds(12)));
  ASSERT_TRUE(wait_until([&] { return pids_of("node").size() == 2; }, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_until([&] {
    auto lock = read_runtime_lock(lock_of("node-run"));
    return lock && lock->pid != old_lock->pid;
  }));
  const auto new_lock = read_runtime_lock(lock_of("node-run"));
  EXPECT_EQ(new_lock->pid, static_cast<uint32_t>(pids_of("node").back()));
  EXPECT_NE(new_lock->runtime_instance_id, old_lock->runtime_instance_id);
  EXPECT_TRUE(wait_until([&] { return log_of().find("started node (pid=" + std::to_string(new_lock->pid)) != std::string::npos; }));
}

TEST_F(StackE2E, NextStartReapsTheOrphansOfAKilledShell) {
  // Orphans go to this process, as a desktop session's sub-reaper would take them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t first = start_shell({{"QZ_STACK_ONLY", "1"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("supervising stack headless") != std::string::npos; },
                         std::chrono::seconds(30)));
  std::vector<uint32_t> orphans;
  for (const char* run_name : kRunNames) orphans.push_back(read_runtime_lock(lock_of(run_name))->pid);
  ::kill(first, SIGKILL);
  ASSERT_EQ(wait_shell(first, std::chrono::seconds(5)), 128 + SIGKILL);

  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.log;
  std::vector<uint32_t> sorted = orphans;
  std::sort(sorted.begin(), sorted.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.log, m, std::regex(R"(\[tavrin\] startup reaper: stopped 4 stale bundle process\(es\) from a prior run: \[([0-9, ]+)\]\n)")))
      << run.log;
  std::vector<uint32_t> reaped;
  std::istringstream ids(std::regex_replace(m[1].str(), std::regex(","), " "));
  for (uint32_t id; ids >> id;) reaped.push_back(id);
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, sorted);
  for (uint32_t pid : orphans) EXPECT_FALSE(platform::pid_is_alive(pid)) << pid;
  EXPECT_NE(read_text(data_dir() / "run" / "composition_state.json").find("ENGINE_READY"), std::string::npos);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(StackE2E, ExitStopsTheStackInParallelAndReleasesEveryLock) {
  const pid_t shell = start_shell({{"STANDIN_MODE_NODE", "ignore_term"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("composition-state -> ENGINE_READY") != std::string::npos; },
                         std::chrono::seconds(30)))
      << log_of();
  std::vector<uint32_t> children;
  for (const char* run_name : kRunNames) children.push_back(read_runtime_lock(lock_of(run_name))->pid);

  const auto start = std::chrono::steady_clock::now();
  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(10)), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));  // the SIGTERM-ignoring node runs out its grace
  EXPECT_LT(took, std::chrono::milliseconds(4000) + kExitAllowance)  // ... and the others are stopped beside it
      << log_of();
  for (uint32_t pid : children) EXPECT_FALSE(platform::pid_is_alive(pid)) << pid;
  for (const char* run_name : kRunNames) EXPECT_FALSE(fs::exists(lock_of(run_name))) << run_name;
  EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
}

// Whatever else arrives, one exit signal gives one end, said once, with the stack stopped: a SIGTERM while the window
// is being built (after the stack is up, the thread that stops a start-up and the window's loop both learn of it),
// or a second signal while the stack is being stopped (a session that ends sends more than one, and a user may
// press Ctrl-C twice), which must not end the shell before the stop has. The node runner takes its 3 s of grace.
TEST_F(StackE2E, AnExitSignalEndsTheShellOnceWhateverFollows) {
  struct Case {
    const char* name;
    const char* wait_for;  // in the log, before the SIGTERM
    int second;            // sent 1 s after it; 0: none
    const char* said;      // the start of its one line
  };
  const Case cases[] = {
      {"while the window is built", "Dormiq contribute is disabled", 0, "[tavrin] exit signal SIGTERM"},
      // The window's loop runs its setup, which sizes the zoom, once it has taken the signals over.
      {"SIGTERM again during the stop", "[tavrin] ui_zoom:", SIGTERM, "[tavrin] exit signal SIGTERM; exiting\n"},
      {"SIGHUP during the stop", "[tavrin] ui_zoom:", SIGHUP, "[tavrin] exit signal SIGTERM; exiting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = std::string("shell-") + std::to_string(&c - cases) + ".log";
    const pid_t shell = start_shell({{"STANDIN_MODE_NODE", "ignore_term"}}, log);
    ASSERT_TRUE(wait_until([&] { return log_of(log).find(c.wait_for) != std::string::npos; },
                           std::chrono::seconds(30)))
        << log_of(log);
    std::vector<uint32_t> children;
    for (const char* run_name : kRunNames) children.push_back(read_runtime_lock(lock_of(run_name))->pid);
    ::kill(shell, SIGTERM);
    if (c.second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::kill(shell, c.second);
    }
    EXPECT_EQ(wait_shell(shell, std::chrono::seconds(10)), 0) << log_of(log);
    const std::string said = log_of(log);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("[tavrin] exit signal"), said.rfind("[tavrin] exit signal")) << "more than one end\n" << said;
    for (uint32_t pid : children) EXPECT_FALSE(platform::pid_is_alive(pid)) << pid;
    for (const char* run_name : kRunNames) EXPECT_FALSE(fs::exists(lock_of(run_name))) << run_name;
    EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
    end_standins();
  }
}

// Headless, the reader of the shell's output goes away after three lines: the supervisor keeps running and keeps
// its stack, and a side process that dies is started again, though its line has nowhere to go.
TEST_F(StackE2E, AHeadlessShellOutlivesTheReaderOfItsOutput) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t shell = start_shell({{"QZ_STACK_ONLY", "1"}}, Start{.stderr_fd = out[1]});
  ::close(out[1]);
  EXPECT_EQ(read_lines_then_close(out[0], 3), 3u);
  ASSERT_TRUE(wait_until(
      [&] {
        return std::all_of(std::begin(kRunNames), std::end(kRunNames),
                           [&](const char* run_name) { return read_runtime_lock(lock_of(run_name)).has_value(); }) ||
               ::waitpid(shell, nullptr, WNOHANG) != 0;
      },
      std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::waitpid(shell, nullptr, WNOHANG), 0) << "the shell ended";
  EXPECT_TRUE(ignores(static_cast<uint32_t>(shell), SIGPIPE));

  const auto old_lock = read_runtime_lock(lock_of("node-run"));
  ASSERT_TRUE(old_lock);
  for (const char* role : kStackRoles) EXPECT_FALSE(started_ignoring(role, SIGPIPE)) << role;
  ::kill(static_cast<pid_t>(old_lock->pid), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return pids_of("node").size() == 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), 0) << "the shell ended";
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

int64_t created_of(pid_t pid) { return platform::process_by_pid(static_cast<uint32_t>(pid)).value().created.value(); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts a program of the test's own, in a process group of its own when asked.
pid_t start_program(const std::vector<std::string>& argv, bool own_group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::string lock_json(uint32_t pid, const std::string& binary, int64_t started) {
  return zelt::runtime::runtime_lock_text({pid, 9000, binary, "0.1.0", format_rfc3339_millis(started), "id"});
}

class HostileLocksE2E : public StackE2E {
 protected:
  // Puts `text` (or a hostile file shape) in every runtime lock, and the shape in instance.lock too.
  void plant_everywhere(const std::string& text) {
    for (const char* run_name : kRunNames) {
      fs::create_directories(lock_of(run_name).parent_path());
      std::ofstream(lock_of(run_name)) << text;
    }
  }
  void plant_shape(const std::string& shape) {
    std::vector<fs::path> paths{data_dir() / "instance.lock"};
    for (const char* run_name : kRunNames) paths.push_back(lock_of(run_name));
    for (const auto& path : paths) {
      fs::remove_all(path);
      fs::create_directories(path.parent_path());
      if (shape == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      } else if (shape == "devzero") {
        fs::create_symlink("/dev/zero", path);
      } else {
        std::ofstream(path) << "{";
        fs::resize_file(path, 100u << 20);
      }
    }
  }
  // One probe start over the planted files: it completes, writes ENGINE_READY and its memory stays flat.
  void expect_clean_start(const std::string& name, long baseline_kb) {
    SCOPED_TRACE(name);
    const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}}, std::chrono::seconds(40));
    EXPECT_EQ(run.exit_code, 0) << run.log;
    EXPECT_NE(read_text(data_dir() / "run" / "composition_state.json").find("ENGINE_READY"), std::string::npos)
        << run.log;
    if (baseline_kb > 0) {
      EXPECT_LT(last_max_rss_kb(), baseline_kb + 16 * 1024) << "baseline " << baseline_kb;
    }
    end_standins();
    fs::remove_all(data_dir());
  }
};

// Lock files are outside input: whatever they name or are, start-up completes and signals no stranger.
TEST_F(HostileLocksE2E, NothingOutsideTheShellsOwnChildrenIsSignalled) {
  expect_clean_start("no lock at all", 0);
  const long baseline = last_max_rss_kb();

  const pid_t stranger = start_program({"/bin/sleep", "600"}, false);
  const pid_t leader = start_program({"/bin/sh", "-c", "sleep 600 & wait"}, true);
  track(stranger);
  track(leader);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& rec : platform::list_processes())
      if (rec.ppid == static_cast<uint32_t>(leader) && rec.exe == "/usr/bin/sleep") return true;
    return false;
  }));
  uint32_t member = 0;
  for (const auto& rec : platform::list_processes())
    if (rec.ppid == static_cast<uint32_t>(leader)) member = rec.pid;
  const std::string self_exe = platform::process_by_pid(platform::current_pid())->exe;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the shell's parent", lock_json(platform::current_pid(), self_exe, now_ms())},
      {"a stranger, matching start time", lock_json(static_cast<uint32_t>(stranger), "sleep", created_of(stranger))},
      {"a stranger, other start time", lock_json(static_cast<uint32_t>(stranger), "sleep", now_ms() - 3'600'000)},
      {"a process group leader", lock_json(static_cast<uint32_t>(leader), "/bin/sh", created_of(leader))},
      {"garbage", "\x01garbage{"},
  };
  for (const auto& [name, text] : cases) {
    plant_everywhere(text);
    expect_clean_start(name, baseline);
  }
  for (const std::string shape : {"fifo", "devzero", "huge"}) {
    plant_shape(shape);
    expect_clean_start(shape, baseline);
  }
  for (uint32_t pid : {static_cast<uint32_t>(stranger), static_cast<uint32_t>(leader), member})
    EXPECT_TRUE(platform::pid_is_alive(pid)) << pid;
  ::kill(static_cast<pid_t>(member), SIGKILL);  // not the fixture's to know of
}

// A lock naming pid 1, tried where pid 1 is this test itself (the shell's parent): in a pid namespace of its
// own, so that a fault (a signal to pid 1's tree, or to every process) cannot reach the machine.
TEST_F(HostileLocksE2E, LockNamingPidOne) {
  if (::getpid() != 1) {
    if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no private pid namespace here";
    const std::string self = platform::process_by_pid(platform::current_pid())->exe;
    const std::string command = "unshare -p -f --mount-proc '" + self +
                                "' --gtest_filter=HostileLocksE2E.LockNamingPidOne >'" +
                                (home() / "inner.log").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_text(home() / "inner.log");
    return;
  }
  const pid_t bystander = start_program({"/bin/sleep", "600"}, true);
  track(bystander);
  plant_everywhere(lock_json(1, "/", created_of(1)));
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "instance.lock") << "1 " << created_of(1);
  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"}}, std::chrono::seconds(40));
  EXPECT_EQ(run.exit_code, 0) << run.log;
  EXPECT_NE(read_text(data_dir() / "run" / "composition_state.json").find("ENGINE_READY"), std::string::npos);
  // A signal to "every process" would have taken it.
  EXPECT_TRUE(platform::pid_is_alive(static_cast<uint32_t>(bystander)));
}

// A foreign program takes 8901 after the collision test: the engine cannot listen, and nothing may count
// the squatter's answer as our engine. (The slow scheduler leaves the test time to take the port before the
// engine starts, even on a busy machine.)
TEST_F(StackE2E, SquatterOn8901AfterTheCollisionTestIsNotOurEngine) {
  // The case has a network namespace of its own (scripts/private_session.sh): nothing of an earlier test can hold
  // the port, so a port taken before the shell starts is a fault of this case.
  ASSERT_TRUE(ForeignListener(8901).ok()) << "port 8901 is taken before the shell starts, in a network namespace of "
                                             "the case's own";
  const pid_t shell = start_shell({{"QZ_COLLISION_PROBE", "1"}, {"STANDIN_MODE_SCHEDULER", "listen_late:2000"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("composition-state -> RUNTIME_STARTING") != std::string::npos; }));
  std::optional<ForeignListener> squatter;
  ASSERT_TRUE(wait_until([&] { return squatter.emplace(8901).ok(); }, std::chrono::seconds(2)));
  ASSERT_EQ(wait_shell(shell, std::chrono::seconds(60)), 0) << log_of();
  EXPECT_TRUE(std::regex_search(log_of(), std::regex(R"(\[tavrin\] started engine \(pid=\d+, port=8901\) ready=false\n)")))
      << log_of();
  const std::string state = read_text(data_dir() / "run" / "composition_state.json");
  EXPECT_NE(state.find(R"("state":"DEGRADED")"), std::string::npos) << state;
  EXPECT_NE(state.find("stack_not_ready:scheduler=true,node=true,cabrane=false"), std::string::npos) << state;
}

// The bind host answers nothing at all: every readiness wait keeps to its own budget (20 s for the
// scheduler), where connection attempts of a second each used to stretch it five-fold. (The node runner
// listens on 127.0.0.1 only, so the final test at the bind host finds it down too.)
TEST_F(StackE2E, BlackHoledBindHostKeepsStartUpWithinItsBudgets) {
  BlackHole hole("127.0.0.3", 9000);
  ASSERT_TRUE(hole.ok());
  const auto start = std::chrono::steady_clock::now();
  const Run run = run_shell({{"QZ_COLLISION_PROBE", "1"},
                             {"QZ_SCHEDULER_BIND_HOST", "127.0.0.3"},
                             {"STANDIN_MODE_SCHEDULER", "never_listen"}},
                            std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.log;
  EXPECT_LT(since(start), std::chrono::seconds(26)) << run.log;
  EXPECT_NE(read_text(data_dir() / "run" / "composition_state.json").find("scheduler=false,node=false,cabrane=true"),
            std::string::npos)
      << run.log;
}

// A request to stop, or the end of the terminal that started the shell, while it waits for a side process.
TEST_F(StackE2E, ExitDuringAReadinessWaitIsPrompt) {
  BlackHole hole("127.0.0.3", 9000);
  ASSERT_TRUE(hole.ok());
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::string log = std::string("shell-") + name + ".log";
    const pid_t shell =
        start_shell({{"QZ_SCHEDULER_BIND_HOST", "127.0.0.3"}, {"STANDIN_MODE_SCHEDULER", "never_listen"}}, log);
    ASSERT_TRUE(wait_until([&] { return log_of(log).find("[tavrin] started ollama") != std::string::npos; },
                           std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return !pids_of("scheduler").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a probe is under way
    const auto start = std::chrono::steady_clock::now();
    ::kill(shell, signal);
    EXPECT_EQ(wait_shell(shell, std::chrono::seconds(30)), 0);
    EXPECT_LT(since(start), std::chrono::milliseconds(1500) + kExitAllowance) << log_of(log);
    EXPECT_NE(log_of(log).find(std::string("[tavrin] exit signal ") + name + " during start-up; exiting\n"),
              std::string::npos)
        << log_of(log);
    for (const char* role : {"ollama", "scheduler"})
      for (pid_t pid : pids_of(role)) EXPECT_FALSE(platform::pid_is_alive(static_cast<uint32_t>(pid))) << role;
    for (const char* run_name : kRunNames) EXPECT_FALSE(fs::exists(lock_of(run_name))) << run_name;
    EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
    end_standins();
  }
}

TEST_F(StackE2E, GrandchildrenOfAKilledNodeRunnerGoWithIt) {
  const pid_t shell = start_shell({{"STANDIN_MODE_NODE", "spawn_grandchild"}});
  ASSERT_TRUE(wait_until([&] { return log_of().find("composition-state -> ENGINE_READY") != std::string::npos; },
                         std::chrono::seconds(30)))
      << log_of();
  ASSERT_TRUE(wait_until([&] { return pids_of("grandchild").size() == 1; }));
  const pid_t first = pids_of("grandchild")[0];
  ::kill(pids_of("node")[0], SIGKILL);

  ASSERT_TRUE(wait_until([&] { return pids_of("node").size() == 2 && pids_of("grandchild").size() == 2; },
                         std::chrono::seconds(15)))
      << log_of();
  EXPECT_TRUE(wait_until([&] { return !platform::pid_is_alive(static_cast<uint32_t>(first)); }, std::chrono::seconds(2)));
  const pid_t second = pids_of("grandchild")[1];
  ASSERT_TRUE(platform::pid_is_alive(static_cast<uint32_t>(second)));

  ::kill(shell, SIGTERM);
  EXPECT_EQ(wait_shell(shell, std::chrono::seconds(10)), 0) << log_of();
  EXPECT_TRUE(wait_until([&] { return !platform::pid_is_alive(static_cast<uint32_t>(second)); }, std::chrono::seconds(2)));
}

// The window cannot be built after the stack has started: exit 101, but only once the stack is stopped.
TEST_F(StackE2E, FailedAssemblyStopsTheStackFirst) {
  fs::remove(install_dir() / "libtavrin-window.so");
  const Run run = run_shell({}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 101) << run.log;
  EXPECT_NE(run.log.find("failed to build Tavrin cabrane"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("composition-state -> ENGINE_READY"), std::string::npos) << run.log;
  for (const char* role : {"ollama", "scheduler", "node", "engine"})
    for (pid_t pid : pids_of(role)) EXPECT_FALSE(platform::pid_is_alive(static_cast<uint32_t>(pid))) << role;
  for (const char* run_name : kRunNames) EXPECT_FALSE(fs::exists(lock_of(run_name))) << run_name;
  EXPECT_FALSE(fs::exists(data_dir() / "instance.lock"));
}

}  // namespace
}  // namespace tavrin::testing
