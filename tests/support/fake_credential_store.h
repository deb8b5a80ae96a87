#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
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
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure(Op::Get)) return std::unexpected(*failure);
    auto it = entries_.find(Key(service, account));
    if (it == entries_.end()) return std::unexpected(platform::no_entry());
    return it->second;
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

  std::optional<platform::CredentialError> take_failure(Op op) const {
    Slot& s = slot(op);
    auto failure = s.failure;
    if (s.once) s.failure.reset();
    return failure;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable gate_changed_;
  mutable Slot slots_[3];
  std::map<Key, std::string, std::less<>> entries_;
};

}  // namespace tavrin::testing
