#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "stack/sidecar_plan.h"

namespace tavrin {

enum class ProcessMode { Probe, Headless, Windowed };

// QZ_COLLISION_PROBE wins over QZ_STACK_ONLY; each counts only as the exact value "1".
ProcessMode process_mode_from_environment();

enum class StackOutcome { Refused, Reused, ReusedForeign, Started };

struct StartupResult {
  bool another_instance = false;  // the process must exit 0 at once
  bool stopped_by_signal = false;  // SIGTERM/SIGINT/SIGHUP during start-up: the stack is stopped, exit 0
  StackOutcome outcome = StackOutcome::Refused;
  std::vector<uint16_t> collisions;
  std::shared_ptr<SharedStack> stack;
  std::filesystem::path instance_lock_path;
  platform::UniqueFd instance_lock;  // held for the life of the process
};

// The fixed ports of the engine roles, with the run folder whose lock owns each.
struct FixedPort {
  const char* role;
  uint16_t port;
};
inline constexpr FixedPort kFixedPorts[] = {{"engine", 8901}, {"scheduler", 9000}, {"node-run", 9100}};

// Start-up up to the choice of process mode: data directory, instance lock, reaper, collision test,
// refusal, reuse or stack start with its composition state. `after_instance_lock` runs right after this
// process has taken the instance lock (a second launch that defers never runs it).
StartupResult run_startup(const std::function<void()>& after_instance_lock = {});

// Claims the one line that says the process ends on a signal that came before its window ran: the early-stop
// thread, the main thread and the window may each act on the same signal. False once claimed.
[[nodiscard]] bool claim_exit_during_startup_line();

// Exits with `code` after logging `message`; a stack this process started is stopped and its instance lock
// released first, so no failure leaves side processes or locks behind.
[[noreturn]] void exit_stopping_stack(int code, const std::string& message);

// "{"ports":[9000, 9100],"message":"..."}"
std::string port_collision_text(const std::vector<uint16_t>& ports);
std::string bracket_list(const std::vector<uint32_t>& values);

// Whether the plan starts a model server (its program was found).
bool plan_has_model_server(const std::vector<SidecarSpec>& specs);

// The model server's base URL once start-up has set it, else "http://127.0.0.1:11434".
std::string model_server_url();
// The same, absent when start-up launched no model server (a runtime is then not known to be there).
std::optional<std::string> model_server_url_if_set();

struct WindowedObservers;

// Process entry: start-up, then the probe, headless or windowed mode. Returns the exit code.
int shell_main();
int shell_main(const WindowedObservers& observers);

}  // namespace tavrin
