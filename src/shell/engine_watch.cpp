#include "shell/engine_watch.h"

#include <pthread.h>

#include <atomic>

#include "locations/locations.h"
#include "stack/port_ownership.h"

namespace tavrin {

EngineWatch::EngineWatch(EngineSource source, uint16_t port, std::optional<std::string> install_dir,
                         std::chrono::milliseconds interval)
    : source_(source), port_(port), install_dir_(std::move(install_dir)), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

EngineWatch::~EngineWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EngineWatch::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  wake_.notify_all();
}

uint64_t EngineWatch::looks() const {
  std::lock_guard lock(mutex_);
  return looks_;
}

void EngineWatch::run() {
  pthread_setname_np(pthread_self(), "qz-engine-watch");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    nudged_ = false;
    lock.unlock();
    // holds() first: while proven, that is the whole look, and it drops a record that no longer holds.
    if (!port_ownership(port_).holds()) (void)prove_engine_owned(source_, port_, install_dir_);
    lock.lock();
    ++looks_;
    wake_.wait_for(lock, interval_, [this] { return stopping_ || nudged_; });
  }
}

namespace {

std::atomic<EngineWatch*> g_engine_watch{nullptr};

}  // namespace

void start_engine_watch(EngineSource source) {
  if (source == EngineSource::None || g_engine_watch.load()) return;
  // Never destroyed: the shell ends by _Exit, and a page may nudge the watch until then.
  g_engine_watch.store(new EngineWatch(source, kEnginePort, install_folder()));
}

void nudge_engine_watch() {
  if (EngineWatch* watch = g_engine_watch.load()) watch->nudge();
}

}  // namespace tavrin
