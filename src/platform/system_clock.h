/*
 * Declares the clock the running program uses: wall time, time since boot and steady time.
 */
#pragma once

#include "common/clock.h"

namespace tavrin::platform {

class SystemClock final : public Clock {
 public:
  int64_t unix_ms() const override;
  std::chrono::nanoseconds since_boot() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
};

}  // namespace tavrin::platform
