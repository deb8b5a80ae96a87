/*
 * Updates and reads the agent's running statistics, each group of fields behind its own mutex in
 * AgentStats. record_job_done counts a finished job, its time and its credit, and rolls the daily
 * totals over when the local date changes. health_snapshot copies everything out for a health
 * report.
 */
#include "dormiq-core/agent/agent_stats.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "dormiq-core/receipts/price_book.h"

namespace dormiq {
namespace {

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills this caller-owned struct rather than a shared static one.
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  const size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d", &local);
  return std::string(text.data(), length);
}

}  // namespace

std::shared_ptr<AgentStats> init_agent_stats() { return std::make_shared<AgentStats>(); }

void record_job_done(AgentStats& stats, int32_t cost_cents, int32_t output_tokens) {
  {
    std::lock_guard lock(stats.receipts_mutex);
    ++stats.receipts_written;
  }
  std::string finished = now_rfc3339_millis();
  {
    std::lock_guard lock(stats.last_job_at_mutex);
    stats.last_job_at = std::move(finished);
  }
  std::string today = local_date_today();
  std::lock_guard lock(stats.credit_mutex);
  auto& credit = stats.credit;
  // The first job on a new local date resets the day's cents, tokens and jobs before adding its
  // own, so the first job after midnight leaves jobs_today at 1.
  if (credit.credit_day != today) {
    credit.credit_day = std::move(today);
    credit.credit_cents_today = 0;
    credit.tokens_today = 0;
    credit.jobs_today = 0;
  }
  // Negative costs and token counts are clamped to zero, so a bad value never lowers the totals.
  const int64_t cents = std::max<int64_t>(cost_cents, 0);
  credit.credit_cents_total += cents;
  credit.credit_cents_today += cents;
  credit.jobs_today += 1;
  credit.tokens_today += static_cast<uint64_t>(std::max<int32_t>(output_tokens, 0));
}

std::string parent_receipt_hash_for(AgentStats& stats, const std::optional<std::string>& parent_output_hash) {
  // A given parent hash wins; otherwise the last receipt hash is read under its lock.
  if (parent_output_hash) return *parent_output_hash;
  std::lock_guard lock(stats.last_receipt_mutex);
  return stats.last_receipt_hash;
}

void set_served_models(AgentStats& stats, std::vector<std::string> models) {
  std::vector<std::string> old;
  {
    std::lock_guard lock(stats.models_mutex);
    // The previous list is swapped out and freed after the lock is released, which keeps that work
    // out of the critical section.
    old = std::exchange(stats.models, std::move(models));
  }
}

double seconds_since(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // A start at or after now reads as zero. Whole seconds and the nanosecond remainder are
  // converted separately; for example, 3.25 s gives 3 + 250000000/1e9.
  if (now <= since) return 0.0;
  const auto elapsed = now - since;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

HealthSnapshot health_snapshot(AgentStats& stats) {
  HealthSnapshot snapshot;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  {
    std::lock_guard lock(stats.last_start_mutex);
    last_start = stats.last_job_started;
  }
  const auto now = std::chrono::steady_clock::now();
  if (last_start) snapshot.last_job_age_seconds = seconds_since(*last_start, now);
  {
    std::lock_guard lock(stats.credit_mutex);
    snapshot.credit_cents_total = stats.credit.credit_cents_total;
    snapshot.credit_cents_today = stats.credit.credit_cents_today;
    snapshot.tokens_today = stats.credit.tokens_today;
    snapshot.jobs_today = stats.credit.jobs_today;
  }
  snapshot.uptime_seconds = seconds_since(stats.started_at, now);
  // Held together, in this order, so the four values come from one moment.
  std::lock_guard last_job_at_lock(stats.last_job_at_mutex);
  std::lock_guard inflight_lock(stats.inflight_mutex);
  std::lock_guard receipts_lock(stats.receipts_mutex);
  std::lock_guard models_lock(stats.models_mutex);
  snapshot.last_job_at = stats.last_job_at;
  snapshot.inflight_count = stats.inflight_count;
  snapshot.receipts_written = stats.receipts_written;
  snapshot.models = stats.models;
  return snapshot;
}

}  // namespace dormiq
