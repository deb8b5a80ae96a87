/*
 * Starts each sidecar process of a stack and waits until its port accepts a connection. The new
 * child then replaces whatever child its slot held before. The file also writes the shell's
 * composition state as a small JSON record. That record is written through a temporary file, so
 * readers see either the old record or the new one.
 */
#include "shell/sidecar_start.h"

#include <charconv>
#include <thread>

#include "common/log.h"
#include "platform/files.h"
#include "platform/net.h"
#include "shell/locations.h"

namespace tavrin {
namespace fs = std::filesystem;
using zelt::runtime::SidecarChild;

// The bind host is tried first, then loopback, each with kConnectTimeout, so a child listening on
// either counts as ready.
bool probe_ready(SidecarChild& child, const std::string& bind_host, uint16_t port) {
  // A child that died while another program holds its port is not ready.
  if (!zelt::runtime::child_is_alive(child)) return false;
  return platform::tcp_connect(bind_host, port, kConnectTimeout) ||
         platform::tcp_connect("127.0.0.1", port, kConnectTimeout);
}

// Stops the child before emptying the slot; an empty slot is left as it is.
void drop_sidecar_child(std::optional<SidecarChild>& slot) {
  if (!slot) return;
  zelt::runtime::stop_child(*slot);
  slot.reset();
}

namespace {

bool wait_until_ready(SidecarStack& stack, SidecarChild& child, uint16_t port, uint64_t timeout_secs) {
  const std::string bind_host = scheduler_bind_host();
  // Four attempts per second of timeout, with kReadyPollInterval between them; for example, a
  // timeout of 10 gives 40 attempts, and a timeout of 0 skips the loop and leaves only the final
  // probe.
  for (uint64_t attempt = 0; attempt < 4 * timeout_secs; ++attempt) {
    if (probe_ready(child, bind_host, port)) return true;
    // Neither a dead child nor a closing shell can still make the wait succeed.
    if (stack.shutting_down.load() || !zelt::runtime::child_is_alive(child)) return false;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  // One last probe after the final sleep, so a child that became ready during it still counts.
  return probe_ready(child, bind_host, port);
}

}  // namespace

void start_sidecar(SidecarStack& stack, size_t index) {
  const SidecarSpec& spec = stack.specs.at(index);
  auto child = zelt::runtime::spawn_with_runtime_lock(spec.run_dir, spec.launch);
  // On spawn failure the slot keeps its previous child untouched.
  if (!child) {
    log_fmt("FAILED to start {}: {}", spec.name, child.error());
    return;
  }
  // Readiness is only logged; a child that never became ready is still kept in the slot.
  const bool ready = wait_until_ready(stack, *child, spec.probe_port, spec.ready_timeout_secs);
  log_fmt("started {} (pid={}, port={}) ready={}", spec.name, child->pid, spec.probe_port, ready);
  drop_sidecar_child(stack.children.at(index));
  stack.children[index].emplace(std::move(*child));
}

std::string plain_shortest_decimal(double value) {
  char buf[400];
  // Fixed notation never uses an exponent: 1e20 becomes "100000000000000000000" and 1.5 becomes
  // "1.5"; 400 bytes covers the largest finite double in this form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

// Doubled braces are fmt's escape for literal braces, and fmt writes the bool as true or false,
// which are valid JSON.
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
  // Clamped at zero, so a clock set before the epoch still writes a non-negative time.
  const double now = std::max(
      0.0, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string text = composition_state_text(state, typed_reason, retryable, composition_id, app_version, now);
  if (auto written = platform::write_file_via(final_path, temp, text); !written) {
    log_fmt("composition-state write failed: {}", written.error());
    // A failed write leaves the temp file behind, so it is removed and the final file stays as it
    // was.
    platform::remove_file_quietly(temp);
    return;
  }
  log_fmt("composition-state -> {} ({})", state, final_path.string());
}

}  // namespace tavrin
