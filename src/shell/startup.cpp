#include "shell/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/loopback.h"
#include "common/log.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/exit_signals.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_clock.h"
#include "power/power_supervisor.h"
#include "shell/app_assembly.h"
#include "stack/sidecar_start.h"
#include "stack/stack_stop.h"
#include "webview/window_backend.h"
#include "zelt-runtime-manager/instance_lock.h"
#include "zelt-runtime-manager/reaper.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::once_flag g_model_url_once;
std::string g_model_url;  // written once, before any reader thread exists

void set_model_server_url(std::string url) {
  std::call_once(g_model_url_once, [&] { g_model_url = std::move(url); });
}

// Says why the process ends before its window runs, once.
void log_exit_during_startup() {
  if (claim_exit_during_startup_line())
    log_fmt("exit signal {} during start-up; exiting", platform::exit_signal_name());
}

bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// What a stop before the event loop runs must know. The stack is registered as soon as it exists; while
// start-up still fills it on the main thread, the stop thread only sets `shutting_down` (which ends a
// readiness wait at once) and the main thread stops it at its next step.
struct EarlyStop {
  std::mutex mutex;
  std::shared_ptr<SharedStack> stack;
  fs::path instance_lock_path;
  bool stack_shared = false;  // start-up is done: the stop thread may stop the stack itself
};

EarlyStop& early_stop() {
  static EarlyStop* state = new EarlyStop;  // never destroyed: the stop thread may outlive main's statics
  return *state;
}

void register_stack(const std::shared_ptr<SharedStack>& stack, bool shared) {
  EarlyStop& early = early_stop();
  std::lock_guard lock(early.mutex);
  early.stack = stack;
  early.stack_shared = shared;
  if (stack && platform::exit_signal_arrived()) stack->stack.shutting_down.store(true);
}

// Stops whatever this process started and releases its instance lock.
void stop_registered_stack() {
  EarlyStop& early = early_stop();
  std::shared_ptr<SharedStack> stack;
  fs::path lock_path;
  {
    std::lock_guard lock(early.mutex);
    stack = early.stack;
    lock_path = early.instance_lock_path;
  }
  if (stack) {
    stop_stack_at_exit(*stack, lock_path, [] {});
  } else if (!lock_path.empty()) {
    zelt::runtime::release_instance_lock(lock_path);
  }
}

// Waits for SIGTERM/SIGINT/SIGHUP before the event loop runs. During start-up it only interrupts the readiness
// wait; once start-up is done it stops the stack itself and ends the process, without waiting for the window
// to be built. Created before the window module is loaded, so it never waits on the loader's lock.
void start_early_stop_thread() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "qz-early-stop");
      platform::wait_for_exit_signal();
      EarlyStop& early = early_stop();
      {
        std::lock_guard lock(early.mutex);
        if (early.stack) early.stack->stack.shutting_down.store(true);
        if (!early.stack_shared) return;  // the main thread is still starting: it stops at its next step
      }
      log_exit_during_startup();
      stop_registered_stack();
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error&) {
    // Without it a signal is acted on when the event loop runs, as before.
  }
}

std::string composition_id_now() {
  const double secs = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "qz-" + std::to_string(secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

}  // namespace

bool plan_has_model_server(const std::vector<SidecarSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(), [](const SidecarSpec& spec) { return spec.name == "ollama"; });
}

std::string model_server_url() { return g_model_url.empty() ? "http://127.0.0.1:11434" : g_model_url; }

std::optional<std::string> model_server_url_if_set() {
  if (g_model_url.empty()) return std::nullopt;
  return g_model_url;
}

ProcessMode process_mode_from_environment() {
  if (switch_on("QZ_COLLISION_PROBE")) return ProcessMode::Probe;
  if (switch_on("QZ_STACK_ONLY")) return ProcessMode::Headless;
  return ProcessMode::Windowed;
}

std::string bracket_list(const std::vector<uint32_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

std::string port_collision_text(const std::vector<uint16_t>& ports) {
  return R"({"ports":)" + bracket_list(std::vector<uint32_t>(ports.begin(), ports.end())) +
         R"(,"message":"fixed loopback port(s) occupied by a foreign process — refusing to impersonate an old UI"})";
}

StartupResult run_startup(const std::function<void()>& after_instance_lock) {
  StartupResult result;
  const fs::path data = app_data_dir();
  std::error_code ec;
  fs::create_directories(data, ec);

  result.instance_lock_path = data / "instance.lock";
  auto lock = zelt::runtime::acquire_instance_lock(result.instance_lock_path);
  if (lock.held) {
    log_fmt("another instance is already running (pid {}) — activating it and exiting without touching anything",
            lock.holder_pid);
    // A macOS bundle would be brought to the front here; no other platform has anything to open.
    result.another_instance = true;
    return result;
  }
  result.instance_lock = std::move(lock.handle);
  {
    std::lock_guard guard(early_stop().mutex);
    early_stop().instance_lock_path = result.instance_lock_path;
  }
  if (after_instance_lock) after_instance_lock();
  auto stopped_early = [&] {
    if (!platform::exit_signal_arrived()) return false;
    stop_registered_stack();
    result.stopped_by_signal = true;
    return true;
  };
  if (stopped_early()) return result;

  if (auto exe_dir = platform::executable_dir()) {
    const auto stopped = zelt::runtime::reap_stale_processes(utf8_lossy(exe_dir->string()));
    if (!stopped.empty())
      log_fmt("startup reaper: stopped {} stale bundle process(es) from a prior run: {}", stopped.size(),
              bracket_list(stopped));
  }
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // A proxy of the environment would otherwise carry the window's and the side processes' loopback traffic.
  http::exempt_loopback_from_environment_proxies();
  if (stopped_early()) return result;

  for (const auto& fixed : kFixedPorts) {
    if (port_owned_by_foreign_process(fixed.port, fixed.role)) {
      result.collisions.push_back(fixed.port);
      log_fmt("PORT COLLISION: 127.0.0.1:{} occupied by a foreign process (not our {} lockfile)", fixed.port,
              fixed.role);
    }
  }

  if (!result.collisions.empty()) {
    fs::create_directories(data, ec);
    (void)platform::write_file_via(data / "port_collision.json", data / "port_collision.json.tmp",
                                   port_collision_text(result.collisions));
    std::vector<uint32_t> ports(result.collisions.begin(), result.collisions.end());
    log_fmt("refusing to start stack — foreign squatters on port(s) {}", bracket_list(ports));
    result.outcome = StackOutcome::Refused;
    result.stack = make_shared_stack();
    return result;
  }

  if (platform::tcp_connect("127.0.0.1", 8901, kConnectTimeout)) {
    if (!port_owned_by_foreign_process(8901, "engine")) {
      log_fmt("cabrane already live on {} (owned); reusing", 8901);
      result.outcome = StackOutcome::Reused;
      // The running stack's model server is found through its own lock, when that lock owns its port.
      if (auto ms = zelt::runtime::read_runtime_lock(data / "run" / "ollama" / "runtime.lock");
          ms && run_lock_owns_port(ms->port, "ollama", install_folder()))
        set_model_server_url("http://127.0.0.1:" + std::to_string(ms->port));
    } else {
      log_fmt("cabrane port {} live but not owned — refusing", 8901);
      result.outcome = StackOutcome::ReusedForeign;
    }
    result.stack = make_shared_stack();
    return result;
  }

  const uint16_t model_port = zelt::runtime::free_loopback_port().value_or(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(model_port);
  const std::string composition_id = composition_id_now();
  write_composition_state("RUNTIME_STARTING", "boot", true, composition_id, kAppVersion);

  result.stack = make_shared_stack(build_stack_plan(url, model_port, composition_id));
  // Only a model server that is part of the plan stands for a runtime: without its program the address names
  // nothing, and readers fall back to the default address and the runtime check.
  if (plan_has_model_server(result.stack->stack.specs)) set_model_server_url(url);
  register_stack(result.stack, false);
  SidecarStack& stack = result.stack->stack;  // not shared yet: no lock needed
  for (size_t i = 0; i < stack.specs.size(); ++i) {
    if (stopped_early()) return result;
    start_sidecar(stack, i);
  }
  if (stopped_early()) return result;

  // Ready only when the answer comes from our own child on that port, not from a squatter.
  auto ours_answers = [&stack](const std::string& host, uint16_t port) {
    if (!platform::tcp_connect(host, port, kConnectTimeout, &stack.shutting_down)) return false;
    for (const auto& slot : stack.children)
      if (slot && platform::tree_listens_on(slot->pid, port)) return true;
    return false;
  };
  const std::string bind_host = scheduler_bind_host();
  const bool scheduler = ours_answers(bind_host, 9000);
  const bool node = ours_answers(bind_host, 9100);
  const bool cabrane = ours_answers("127.0.0.1", 8901);
  if (scheduler && node && cabrane) {
    write_composition_state("ENGINE_READY", "", false, composition_id, kAppVersion);
  } else {
    write_composition_state(
        "DEGRADED", fmt::format("stack_not_ready:scheduler={},node={},cabrane={}", scheduler, node, cabrane), true,
        composition_id, kAppVersion);
  }
  result.outcome = StackOutcome::Started;
  return result;
}

namespace {

}  // namespace

bool claim_exit_during_startup_line() {
  static std::atomic<bool> said{false};
  return !said.exchange(true);
}

void exit_stopping_stack(int code, const std::string& message) {
  log_line(message);
  stop_registered_stack();
  std::_Exit(code);
}

int shell_main() { return shell_main(WindowedObservers{}); }

int shell_main(const WindowedObservers& observers) {
  platform::ignore_broken_pipes();
  // Before anything changes them: an exit signal the shell was started with ignored stays ignored.
  (void)platform::exit_signals_taken();
  const ProcessMode mode = process_mode_from_environment();
  // The windowed shell turns SIGTERM, SIGINT and SIGHUP (those not ignored at start) into its exit event once its
  // event loop runs; before that, the early-stop thread acts on them.
  std::function<void()> load_window;
  if (mode == ProcessMode::Windowed) {
    platform::defer_exit_signals();
    start_early_stop_thread();
    // Loaded as soon as this copy is the one that runs, before the stack starts: a stop never waits for it.
    load_window = [] { (void)webview::load_window_backend(platform::executable_dir().value_or(".")); };
  }
  StartupResult started = run_startup(load_window);
  if (started.another_instance) return 0;  // said so already
  if (started.stopped_by_signal) {
    log_exit_during_startup();
    return 0;
  }
  if (!started.stack) started.stack = make_shared_stack();
  register_stack(started.stack, true);
  if (mode == ProcessMode::Windowed && platform::exit_signal_arrived()) {
    log_exit_during_startup();
    stop_registered_stack();
    return 0;
  }

  // The probe leaves the stack running and the lock in place: no destructor may stop the children.
  if (mode == ProcessMode::Probe) std::_Exit(started.collisions.empty() ? 0 : 2);

  auto clock = std::make_shared<platform::SystemClock>();
  if (auto supervisor = start_power_supervisor(started.stack, clock); !supervisor)
    exit_stopping_stack(101, supervisor.error());

  if (mode == ProcessMode::Headless) {
    log_line("QZ_STACK_ONLY=1 — supervising stack headless");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  return run_windowed_app(started, observers);
}

}  // namespace tavrin
