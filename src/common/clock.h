#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin {

// Time sources, replaced by tests that need virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, Unix milliseconds.
  virtual int64_t unix_ms() const = 0;
  // Keeps counting while the machine sleeps (suspend-aware).
  virtual std::chrono::nanoseconds since_boot() const = 0;
  // Monotonic; may stop during suspend.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

}  // namespace tavrin
