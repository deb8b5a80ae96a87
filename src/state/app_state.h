#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_settings.h"

namespace tavrin {

// A value behind its own reader-writer lock. Readers copy what they need; writers replace the value or set one field.
// No lock is held across file, network or process work.
template <class T>
class SharedGuarded {
 public:
  template <class Lock, class Ref>
  class Access {
   public:
    Access(Lock lock, Ref& value) : lock_(std::move(lock)), value_(&value) {}
    Ref& operator*() const { return *value_; }
    Ref* operator->() const { return value_; }

   private:
    Lock lock_;
    Ref* value_;
  };
  using ReadAccess = Access<std::shared_lock<std::shared_mutex>, const T>;
  using WriteAccess = Access<std::unique_lock<std::shared_mutex>, T>;

  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  [[nodiscard]] ReadAccess read() const { return ReadAccess(std::shared_lock(mutex_), value_); }
  [[nodiscard]] WriteAccess write() { return WriteAccess(std::unique_lock(mutex_), value_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct ContributionCounters {
  std::vector<std::string> models;
  std::int64_t credit_cents_total = 0;
  std::int64_t credit_cents_today = 0;
  std::uint64_t tokens_today = 0;
  std::int32_t inflight_count = 0;
  std::int32_t receipts_written = 0;
  std::uint32_t jobs_today = 0;

  bool operator==(const ContributionCounters&) const = default;
};

// The contribution loop's state; its index is what the status reply names.
enum class ContributionState : std::uint8_t { sleeping = 0, working = 1, paused = 2 };

[[nodiscard]] std::string_view contribution_state_name(ContributionState state);

struct AgentPart {
  // Set while the local job agent runs.
  std::optional<std::uint16_t> agent_port;
};

struct StatisticsPart {
  std::optional<ContributionCounters> counters;
  double idle_seconds = 0;
  ContributionState state_index = ContributionState::sleeping;
  std::uint8_t activity_pct = 0;
};

// The one shared application state. Code that holds more than one of these locks at a time takes them in the
// order settings, statistics, agent.
struct AppState {
  explicit AppState(AppSettings initial_settings) : settings(std::move(initial_settings)) {}

  SharedGuarded<AppSettings> settings;
  SharedGuarded<StatisticsPart> statistics;
  SharedGuarded<AgentPart> agent;
};

// The hosted scheduler that the join flow enrolls against.
inline constexpr std::string_view kDefaultSchedulerUrl = "https://scheduler.dormiq.net";

// The in-memory start record of a fresh state (not the JSON defaults of the settings reader).
[[nodiscard]] AppSettings default_app_settings();

[[nodiscard]] std::shared_ptr<AppState> new_app_state();

}  // namespace tavrin
