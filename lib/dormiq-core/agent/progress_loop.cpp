#include "dormiq-core/agent/progress_loop.h"

#include <cmath>

#include "common/http_client.h"
#include "dormiq-core/agent/http_target.h"

namespace dormiq {
namespace {

// A tick interval as a duration; an interval too long to represent waits as good as forever.
std::chrono::steady_clock::duration tick_length(double seconds) {
  constexpr double kLongest = 10.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

enum class Wake { ended, tick };

// Waits for the first of the job's end, the agent's shutdown and the tick, each armed afresh.
Wake wait_for_event(JobDoneSignal& done, ShutdownSignal& shutdown, std::chrono::steady_clock::duration tick) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  auto note_end = [&] {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  };
  // An end that is ready together with the tick is always taken. Taking the tick instead would send a heartbeat
  // for a job that is over, and the job runner, which waits for this loop before it reads the job's reply, would
  // wait for that request too (up to its time-out). With a zero interval the tick is ready at every wait, so a
  // choice by chance would repeat that at every pass.
  if (done.arm(note_end)) return Wake::ended;
  {
    auto subscription = shutdown.subscribe(note_end);
    std::unique_lock lock(mutex);
    cv.wait_for(lock, tick, [&] { return ended; });
  }  // the subscription goes before `done` is disarmed, never with `mutex` held
  done.disarm();
  // After disarming nothing can note an end any more; an end that came with the tick wins, as above.
  std::lock_guard lock(mutex);
  return ended ? Wake::ended : Wake::tick;
}

}  // namespace

void JobDoneSignal::notify_one() {
  std::lock_guard lock(mutex_);
  if (wake_) {
    std::exchange(wake_, nullptr)();
    return;
  }
  permit_ = true;
}

bool JobDoneSignal::arm(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (std::exchange(permit_, false)) return true;
  wake_ = std::move(wake);
  return false;
}

void JobDoneSignal::disarm() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

int32_t ProgressCounter::increment() {
  std::lock_guard lock(mutex_);
  value_ = static_cast<int32_t>(static_cast<uint32_t>(value_) + 1u);  // wraps instead of overflowing
  return value_;
}

int32_t ProgressCounter::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::string heartbeat_url(std::string_view base, std::string_view job_id) {
  return join_base_url(base, "/v1/jobs/") + percent_encode_segment(job_id) + "/heartbeat";
}

void progress_loop(ProgressLoopInput input) {
  if (!input.base_url) return;
  const auto& client = tavrin::http::default_client();
  const std::string url = heartbeat_url(*input.base_url, input.job_id);
  const auto tick = tick_length(input.interval_seconds);
  while (wait_for_event(*input.done, *input.shutdown, tick) == Wake::tick) {
    if (!input.health->get()) return;
    const int32_t count = input.counter->increment();
    const std::string body = "{\"progress_counter\":" + std::to_string(count) + "}";
    // The outcome is of no interest; a URL that does not parse sends nothing.
    (void)send_capped(client, tavrin::http::post_json(url, body, kHeartbeatTimeout), 0);
  }
}

}  // namespace dormiq
