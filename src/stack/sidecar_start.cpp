#include "stack/sidecar_start.h"

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "stack/port_ownership.h"

namespace tavrin {
namespace fs = std::filesystem;
using zelt::runtime::SidecarChild;

bool probe_ready(SidecarChild& child, const std::string& bind_host, uint16_t port, std::chrono::milliseconds budget,
                 const std::atomic<bool>* cancel) {
  // A child that died while another program holds its port is not ready.
  if (!zelt::runtime::child_is_alive(child)) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const bool accepted = platform::tcp_connect(bind_host, port, std::min(left(), kConnectTimeout), cancel) ||
                        platform::tcp_connect("127.0.0.1", port, std::min(left(), kConnectTimeout), cancel);
  return accepted && platform::tree_listens_on(child.pid, port);
}

namespace {

// Read from the window's thread while a restart may hold the stack's mutex for a whole readiness wait, so
// the record of held children has a lock of its own that is only ever held for a copy.
struct HeldChildren {
  std::mutex mutex;
  std::map<uint16_t, HeldChild> by_port;
};

HeldChildren& held_children() {
  static HeldChildren held;
  return held;
}

}  // namespace

void note_held_child(uint16_t port, uint32_t pid) {
  const auto record = platform::process_by_pid(pid);
  if (!record || !record->created) return;
  HeldChildren& held = held_children();
  std::lock_guard lock(held.mutex);
  held.by_port[port] = HeldChild{pid, *record->created};
}

std::optional<HeldChild> held_child_on(uint16_t port) {
  HeldChildren& held = held_children();
  std::lock_guard lock(held.mutex);
  const auto it = held.by_port.find(port);
  if (it == held.by_port.end()) return std::nullopt;
  return it->second;
}

bool held_child_listens(uint16_t port) {
  const auto held = held_child_on(port);
  if (!held || !platform::pid_is_alive(held->pid)) return false;
  // The same pid started at another time is another program.
  const auto record = platform::process_by_pid(held->pid);
  if (!record || record->created != held->created_ms) return false;
  return platform::tree_listens_on(held->pid, port);
}

void drop_sidecar_child(std::optional<SidecarChild>& slot) {
  if (!slot) return;
  zelt::runtime::stop_child(*slot);
  slot.reset();
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point end) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// Sleeps up to `pause`, waking early when the shell starts shutting down.
void pause_unless_stopping(const SidecarStack& stack, std::chrono::milliseconds pause) {
  const auto end = Clock::now() + pause;
  while (!stack.shutting_down.load() && Clock::now() < end)
    std::this_thread::sleep_for(std::min(left_until(end), std::chrono::milliseconds(20)));
}

// Up to 4 probes a second for `timeout_secs`, then one last probe. Each probe is bounded by what is left of
// the budget (a slow or black-holed bind host cannot stretch it), and an exit ends the wait at once.
bool wait_until_ready(SidecarStack& stack, SidecarChild& child, uint16_t port, uint64_t timeout_secs) {
  const std::string bind_host = scheduler_bind_host();
  const auto budget_end = Clock::now() + std::chrono::seconds(timeout_secs);
  const std::atomic<bool>* cancel = &stack.shutting_down;
  for (uint64_t attempt = 0; attempt < 4 * timeout_secs; ++attempt) {
    if (Clock::now() >= budget_end) break;
    if (probe_ready(child, bind_host, port, left_until(budget_end), cancel)) return true;
    // Neither a dead child nor a closing shell can still make the wait succeed.
    if (stack.shutting_down.load() || !zelt::runtime::child_is_alive(child)) return false;
    pause_unless_stopping(stack, std::min(kReadyPollInterval, left_until(budget_end)));
  }
  if (stack.shutting_down.load()) return false;
  return probe_ready(child, bind_host, port, kFinalProbeAllowance, cancel);
}

}  // namespace

void start_sidecar(SidecarStack& stack, size_t index) {
  const SidecarSpec& spec = stack.specs.at(index);
  // Whatever served the port before is no longer vouched for once a restart begins.
  PortOwnership& ownership = port_ownership(spec.probe_port);
  ownership.clear();
  auto child = zelt::runtime::spawn_with_runtime_lock(spec.run_dir, spec.launch);
  if (!child) {
    log_fmt("FAILED to start {}: {}", spec.name, child.error());
    return;
  }
  // Opened while the child is ours and not reaped, so it names this child and no later holder of its pid.
  auto handle = platform::ProcessHandle::open(child->pid);
  const bool ready = wait_until_ready(stack, *child, spec.probe_port, spec.ready_timeout_secs);
  log_fmt("started {} (pid={}, port={}) ready={}", spec.name, child->pid, spec.probe_port, ready);
  drop_sidecar_child(stack.children.at(index));
  note_held_child(spec.probe_port, child->pid);
  if (ready && handle) (void)ownership.prove(std::move(*handle));
  stack.children[index].emplace(std::move(*child));
}

std::string plain_shortest_decimal(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

std::string composition_state_text(std::string_view state, std::string_view typed_reason, bool retryable,
                                   std::string_view composition_id, std::string_view app_version, double occurred_at) {
  // Every value written is plain ASCII without quotes or backslashes, so no escaping is needed.
  return fmt::format(
      R"({{"schema_version":1,"composition_id":"{}","state":"{}","occurred_at":{},"component":"shell",)"
      R"("typed_reason":"{}","retryable":{},"build_identity":{{"app_version":"{}","engine":"qz-engine"}}}})",
      composition_id, state, plain_shortest_decimal(occurred_at), typed_reason, retryable, app_version);
}

void write_composition_state(std::string_view state, std::string_view typed_reason, bool retryable,
                             std::string_view composition_id, std::string_view app_version) {
  const fs::path run = app_data_dir() / "run";
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) {
    log_fmt("composition run dir create failed: {}", ec.message());
    return;
  }
  const fs::path final_path = run / "composition_state.json";
  const fs::path temp = run / "composition_state.json.tmp";
  const double now = std::max(
      0.0, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string text = composition_state_text(state, typed_reason, retryable, composition_id, app_version, now);
  if (auto written = platform::write_file_via(final_path, temp, text); !written) {
    log_fmt("composition-state write failed: {}", written.error());
    platform::remove_file_quietly(temp);
    return;
  }
  log_fmt("composition-state -> {} ({})", state, final_path.string());
}

}  // namespace tavrin
