#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dormiq-core/agent/agent_handle.h"

namespace dormiq {

// Ends one job's heartbeat loop. It keeps one permit: a signal given while the loop is busy sending is taken by
// the loop's next wait, so the end is never missed.
class JobDoneSignal {
 public:
  void notify_one();
  // For a waiter that waits on other things too: true when a stored permit was taken now; otherwise `wake` runs
  // (under the signal's lock, taking the permit) at the next signal, until `disarm`.
  bool arm(std::function<void()> wake);
  void disarm();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::function<void()> wake_;
};

// The job's heartbeat count.
class ProgressCounter {
 public:
  int32_t increment();
  int32_t value() const;

 private:
  mutable std::mutex mutex_;
  int32_t value_ = 0;
};

struct ProgressLoopInput {
  std::string job_id;
  std::optional<std::string> base_url;  // the scheduler; none sends nothing
  std::shared_ptr<JobDoneSignal> done;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<HealthFlag> health;
  std::shared_ptr<ProgressCounter> counter;
  double interval_seconds = 1.0;
};

inline constexpr std::chrono::seconds kHeartbeatTimeout{5};

// "{base without trailing "/"}/v1/jobs/{job id as one encoded path segment}/heartbeat".
std::string heartbeat_url(std::string_view base, std::string_view job_id);

// Posts {"progress_counter": n} once per interval until the job ends, the agent stops or the health flag falls.
// The interval runs from the end of one heartbeat to the next tick; replies and failures are ignored.
void progress_loop(ProgressLoopInput input);

}  // namespace dormiq
