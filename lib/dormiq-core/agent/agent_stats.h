#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dormiq {

// The local job agent's counters for the whole process. Each group has its own mutex, held for a few steps
// only; only `health_snapshot` holds several, in the order last job time, in flight, receipts, models.
struct AgentStats {
  struct Credit {
    std::string credit_day;  // local date of the last recorded job, "%Y-%m-%d"
    int64_t credit_cents_total = 0;
    int64_t credit_cents_today = 0;
    uint64_t tokens_today = 0;
    uint32_t jobs_today = 0;
  };

  std::mutex credit_mutex;
  Credit credit;
  std::mutex last_job_at_mutex;
  std::optional<std::string> last_job_at;  // RFC 3339, UTC, milliseconds
  std::mutex models_mutex;
  std::vector<std::string> models;
  std::mutex last_receipt_mutex;
  std::string last_receipt_hash;
  std::mutex last_start_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_job_started;
  std::mutex receipts_mutex;
  int32_t receipts_written = 0;
  std::mutex inflight_mutex;
  int32_t inflight_count = 0;
  const std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

// A copy of the counters for the health reply.
struct HealthSnapshot {
  double uptime_seconds = 0;
  std::vector<std::string> models;
  std::optional<std::string> last_job_at;
  std::optional<double> last_job_age_seconds;  // since the start of the latest run, not its receipt
  int64_t credit_cents_total = 0;
  int64_t credit_cents_today = 0;
  uint64_t tokens_today = 0;
  uint32_t jobs_today = 0;
  int32_t inflight_count = 0;
  int32_t receipts_written = 0;
};

std::shared_ptr<AgentStats> init_agent_stats();

// After each signed receipt: one more receipt, its time, and the day's credit (rolled over on a new local date).
// A negative cost or token count adds nothing.
void record_job_done(AgentStats& stats, int32_t cost_cents, int32_t output_tokens);

// The request's own parent hash when it has one (even an empty one), else the last receipt's hash.
std::string parent_receipt_hash_for(AgentStats& stats, const std::optional<std::string>& parent_output_hash);

void set_served_models(AgentStats& stats, std::vector<std::string> models);

HealthSnapshot health_snapshot(AgentStats& stats);

// Whole seconds plus nanoseconds / 1e9 since `since`; never negative.
double seconds_since(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);

}  // namespace dormiq
