#include "platform/system_clock.h"

#include <time.h>

namespace tavrin::platform {

int64_t SystemClock::unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::nanoseconds SystemClock::since_boot() const {
  timespec ts{};
  // CLOCK_BOOTTIME keeps running during suspend, which is how a wake is noticed.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

}  // namespace tavrin::platform
