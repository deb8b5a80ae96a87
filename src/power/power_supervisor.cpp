/*
 * Watches for the machine waking from sleep and keeps the side processes running. A detached
 * thread repeats one tick forever: it sleeps kPowerTick and measures the gap on the clock's
 * since_boot. When the gap passes kWakeThreshold, it records "resuming" in sleep_wake.json,
 * restarts missing or dead children, then records "running". Every tick sweeps the stack under its
 * mutex, whether or not a wake was seen.
 */
#include "power/power_supervisor.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "common/log.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "stack/sidecar_start.h"

namespace tavrin {
namespace fs = std::filesystem;

std::optional<uint64_t> detect_wake(std::chrono::nanoseconds elapsed) {
  if (elapsed <= kWakeThreshold) return std::nullopt;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds less the tick itself: a gap of 65.7 s gives 65 - 5 = 60. The gap is above 35 s
  // here, so the result is never negative.
  return static_cast<uint64_t>((whole - kPowerTick).count());
}

void write_sleep_wake_state(std::string_view state, uint64_t slept_seconds, int64_t unix_ms) {
  // Whole seconds, with a negative time written as 0.
  const int64_t seconds = unix_ms < 0 ? 0 : unix_ms / 1000;
  const std::string text =
      fmt::format(R"({{"state":"{}","updated_at":{},"slept_seconds":{}}})", state, seconds, slept_seconds);
  const fs::path dir = app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)platform::write_file_via(dir / "sleep_wake.json", dir / "sleep_wake.json.tmp", text);
}

void sweep_stack(SharedStack& shared) {
  std::lock_guard lock(shared.mutex);
  SidecarStack& stack = shared.stack;
  for (size_t i = 0; i < stack.specs.size(); ++i) {
    // Checked before every restart, so an exit never waits behind a long sweep.
    if (stack.shutting_down.load()) return;
    auto& slot = stack.children[i];
    // A slot that holds a live child is left alone; an empty slot or a dead child is dropped and
    // restarted.
    if (slot && zelt::runtime::child_is_alive(*slot)) continue;
    log_fmt("resweep: restarting {}", stack.specs[i].name);
    drop_sidecar_child(slot);
    start_sidecar(stack, i);
  }
}

void power_supervisor_tick(SharedStack& shared, const Clock& clock, const Sleeper& sleep) {
  const auto before = clock.since_boot();
  sleep(kPowerTick);
  const auto elapsed = clock.since_boot() - before;
  if (auto slept = detect_wake(elapsed)) {
    log_fmt("wake detected after ~{}s asleep; resweeping stack", *slept);
    write_sleep_wake_state("resuming", *slept, clock.unix_ms());
    sweep_stack(shared);
    write_sleep_wake_state("running", *slept, clock.unix_ms());
  } else {
    sweep_stack(shared);
  }
}

Status start_power_supervisor(std::shared_ptr<SharedStack> shared, std::shared_ptr<const Clock> clock) {
  // Written before the thread starts, so the file exists even when no tick ever runs.
  write_sleep_wake_state("running", 0, clock->unix_ms());
  try {
    std::thread thread([shared = std::move(shared), clock = std::move(clock)] {
      // Linux keeps 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), std::string("qz-power-supervisor").substr(0, 15).c_str());
      const Sleeper sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
      for (;;) power_supervisor_tick(*shared, *clock, sleep);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return error(std::string("spawn power supervisor: ") + e.what());
  }
  return {};
}

}  // namespace tavrin
