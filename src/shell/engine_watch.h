#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/shell_commands.h"

namespace tavrin {

// Keeps the engine's ownership of its port known, on a thread of its own, because proving it means a look at
// the process table: a look at once, then one every `interval` while it is not proven, and one at once when
// nudged. While it is proven, each interval's check drops it when the engine ended or the port became
// another's, even when no page asks.
class EngineWatch {
 public:
  EngineWatch(EngineSource source, uint16_t port, std::optional<std::string> install_dir,
              std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Stops the thread and waits for it (a look in progress ends first).
  ~EngineWatch();
  EngineWatch(const EngineWatch&) = delete;
  EngineWatch& operator=(const EngineWatch&) = delete;

  // Asks for a look now; returns at once.
  void nudge();
  // How many looks have been completed; lets a caller wait for the one it asked for.
  uint64_t looks() const;

 private:
  void run();

  const EngineSource source_;
  const uint16_t port_;
  const std::optional<std::string> install_dir_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool nudged_ = false;
  bool stopping_ = false;
  uint64_t looks_ = 0;
  std::thread thread_;
};

// The watch of 127.0.0.1:8901 for this installation, started once by the windowed shell and kept for the
// process's life; nudge_engine_watch does nothing before it starts or for EngineSource::None.
void start_engine_watch(EngineSource source);
void nudge_engine_watch();

}  // namespace tavrin
