#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/fake_credential_store.h"

namespace tavrin::testing {

// Passes every call to a fake store, except that chosen calls (the nth of one kind) stop just before or just
// after reaching it until the test lets them go (30 s at most): a credential store that hangs at chosen
// moments. "After" is a call whose effect has landed but whose answer has not come back yet.
class HoldingCredentialStore final : public platform::CredentialStore {
 public:
  using Op = FakeCredentialStore::Op;
  enum class When { Before, After };

  explicit HoldingCredentialStore(std::shared_ptr<FakeCredentialStore> fake) : fake_(std::move(fake)) {}
  ~HoldingCredentialStore() override { release_all(); }

  // Returns the hold's number, for the calls below.
  int hold(Op op, int nth, When when) {
    std::lock_guard lock(mutex_);
    holds_.push_back({op, nth, when});
    return static_cast<int>(holds_.size()) - 1;
  }
  bool is_held(int hold) const {
    std::lock_guard lock(mutex_);
    return holds_[hold].held && !holds_[hold].released;
  }
  bool wait_until_held(int hold, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds_[hold].held; });
  }
  void release(int hold) {
    {
      std::lock_guard lock(mutex_);
      holds_[hold].released = true;
    }
    changed_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      for (auto& h : holds_) h.released = true;
    }
    changed_.notify_all();
  }

  platform::CredentialResult<std::string> get_password(std::string_view service,
                                                       std::string_view account) const override {
    const int n = count(Op::Get);
    pause(Op::Get, n, When::Before);
    auto result = fake_->get_password(service, account);
    pause(Op::Get, n, When::After);
    return result;
  }
  platform::CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    const int n = count(Op::Set);
    pause(Op::Set, n, When::Before);
    auto result = fake_->set_password(service, account, password);
    pause(Op::Set, n, When::After);
    return result;
  }
  platform::CredentialResult<void> delete_password(std::string_view service, std::string_view account) override {
    const int n = count(Op::Delete);
    pause(Op::Delete, n, When::Before);
    auto result = fake_->delete_password(service, account);
    pause(Op::Delete, n, When::After);
    return result;
  }

 private:
  struct Hold {
    Op op;
    int nth;
    When when;
    bool held = false;
    bool released = false;
  };

  int count(Op op) const {
    std::lock_guard lock(mutex_);
    return ++calls_[static_cast<int>(op)];
  }
  void pause(Op op, int n, When when) const {
    std::unique_lock lock(mutex_);
    // By index: a hold added while this one waits may move the others.
    for (size_t i = 0; i < holds_.size(); ++i) {
      if (holds_[i].op != op || holds_[i].nth != n || holds_[i].when != when) continue;
      holds_[i].held = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holds_[i].released; });
    }
  }

  std::shared_ptr<FakeCredentialStore> fake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Hold> holds_;
  mutable int calls_[3] = {};
};

}  // namespace tavrin::testing
