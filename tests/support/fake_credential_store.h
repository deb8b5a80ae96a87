#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/credential_store.h"

namespace tavrin::testing {

// An in-memory credential store with the real store's limits and texts. Each operation can be given a delay,
// a one-shot or standing failure, or a gate that holds it until the test opens it (a store that "never
// returns" until the test ends). Counts every call.
class FakeCredentialStore final : public platform::CredentialStore {
 public:
  enum class Op { Get, Set, Delete };

  using Key = std::pair<std::string, std::string>;

  platform::CredentialResult<std::string> get_password(std::string_view service,
                                                       std::string_view account) const override {
    begin(Op::Get);
    platform::CredentialResult<std::string> result;
    {
      std::lock_guard lock(mutex_);
      if (auto failure = take_failure(Op::Get)) return std::unexpected(*failure);
      auto it = entries_.find(Key(service, account));
      if (it == entries_.end()) {
        result = std::unexpected(platform::no_entry());
      } else {
        result = it->second;
      }
    }
    wait_after_read();
    return result;
  }

  platform::CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    begin(Op::Set);
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure(Op::Set)) return std::unexpected(*failure);
    if (auto checked = platform::check_password(password); !checked) return checked;
    entries_[Key(service, account)] = std::string(password);
    return {};
  }

  platform::CredentialResult<void> delete_password(std::string_view service, std::string_view account) override {
    begin(Op::Delete);
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure(Op::Delete)) return std::unexpected(*failure);
    if (entries_.erase(Key(service, account)) == 0) return std::unexpected(platform::no_entry());
    return {};
  }

  // Direct access to the stored entries, bypassing delays, gates and failures.
  void put(std::string service, std::string account, std::string password) {
    std::lock_guard lock(mutex_);
    entries_[Key(std::move(service), std::move(account))] = std::move(password);
  }
  std::optional<std::string> peek(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key(service, account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void set_delay(Op op, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    slot(op).delay = delay;
  }
  // Fails every later call of `op` (until cleared) or only the next one.
  void fail_always(Op op, platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    slot(op).failure = std::move(error);
    slot(op).once = false;
  }
  void fail_once(Op op, platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    slot(op).failure = std::move(error);
    slot(op).once = true;
  }
  void clear_failure(Op op) {
    std::lock_guard lock(mutex_);
    slot(op).failure.reset();
  }

  // Calls of `op` wait, after counting themselves, until open_gate (or the destructor).
  void close_gate(Op op) {
    std::lock_guard lock(mutex_);
    slot(op).gated = true;
  }
  // Reads take their value at once and then wait to return until release_read_returns: a store that was read
  // at one moment and answers much later.
  void hold_read_returns() {
    std::lock_guard lock(mutex_);
    hold_returns_ = true;
  }
  void release_read_returns() {
    {
      std::lock_guard lock(mutex_);
      hold_returns_ = false;
    }
    gate_changed_.notify_all();
  }
  // Reads that have taken their value and wait to return.
  int held_reads() const {
    std::lock_guard lock(mutex_);
    return held_reads_;
  }
  void open_gate(Op op) {
    {
      std::lock_guard lock(mutex_);
      slot(op).gated = false;
    }
    gate_changed_.notify_all();
  }

  int calls(Op op) const {
    std::lock_guard lock(mutex_);
    return slot(op).calls;
  }

  ~FakeCredentialStore() override {
    for (Op op : {Op::Get, Op::Set, Op::Delete}) open_gate(op);
    release_read_returns();
  }

 private:
  struct Slot {
    std::chrono::milliseconds delay{0};
    std::optional<platform::CredentialError> failure;
    bool once = false;
    bool gated = false;
    int calls = 0;
  };

  Slot& slot(Op op) const { return slots_[static_cast<int>(op)]; }

  void begin(Op op) const {
    std::chrono::milliseconds delay;
    {
      std::unique_lock lock(mutex_);
      ++slot(op).calls;
      delay = slot(op).delay;
      gate_changed_.wait(lock, [&] { return !slot(op).gated; });
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  void wait_after_read() const {
    std::unique_lock lock(mutex_);
    if (!hold_returns_) return;
    ++held_reads_;
    gate_changed_.wait(lock, [&] { return !hold_returns_; });
    --held_reads_;
  }

  std::optional<platform::CredentialError> take_failure(Op op) const {
    Slot& s = slot(op);
    auto failure = s.failure;
    if (s.once) s.failure.reset();
    return failure;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable gate_changed_;
  mutable Slot slots_[3];
  bool hold_returns_ = false;
  mutable int held_reads_ = 0;
  std::map<Key, std::string, std::less<>> entries_;
};

// A store whose every read throws, as a failed allocation or a job that dies inside the store would.
class ThrowingCredentialStore final : public platform::CredentialStore {
 public:
  platform::CredentialResult<std::string> get_password(std::string_view, std::string_view) const override {
    throw std::runtime_error("store crashed");
  }
  platform::CredentialResult<void> set_password(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  platform::CredentialResult<void> delete_password(std::string_view, std::string_view) override { return {}; }
};

}  // namespace tavrin::testing
