#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "stack/sidecar_plan.h"

namespace tavrin {

inline constexpr std::chrono::seconds kPowerTick{5};
inline constexpr std::chrono::seconds kWakeThreshold{35};

// The sleep length when a tick of `elapsed` means the machine slept, else nothing.
std::optional<uint64_t> detect_wake(std::chrono::nanoseconds elapsed);

// Restarts every planned side process whose child is missing or dead, unless the stack is shutting down.
void sweep_stack(SharedStack& shared);

// "sleep_wake.json" in the data directory; failures are ignored.
void write_sleep_wake_state(std::string_view state, uint64_t slept_seconds, int64_t unix_ms);

using Sleeper = std::function<void(std::chrono::seconds)>;

// One tick: sleep, measure on the suspend-aware clock, record a wake, sweep.
void power_supervisor_tick(SharedStack& shared, const Clock& clock, const Sleeper& sleep);

// Writes "running", then starts the never-ending "qz-power-supervisor" thread (detached).
[[nodiscard]] Status start_power_supervisor(std::shared_ptr<SharedStack> shared, std::shared_ptr<const Clock> clock);

}  // namespace tavrin
