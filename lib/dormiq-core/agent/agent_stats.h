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
// only and never together with another.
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

std::shared_ptr<AgentStats> init_agent_stats();

}  // namespace dormiq
