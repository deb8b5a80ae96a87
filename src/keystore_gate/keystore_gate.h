#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dormiq-core/keys/node_keys.h"
#include "state/app_state.h"
#include "state/keystore_status.h"
#include "state/node_keys.h"

namespace tavrin {

inline constexpr std::chrono::milliseconds kKeystoreWatchdogPeriod{15000};
// Linux keeps 15 bytes of a thread name.
inline constexpr const char* kKeystoreReaderThreadName = "qz-keystore";
inline constexpr const char* kKeystoreWatchdogThreadName = "qz-keystore-wd";

// What one read of the node keys uses; the application assembly fills it with the real services.
struct KeystoreReadHooks {
  // Loads or creates the keys; may block for as long as the credential store does.
  std::function<dormiq::KeysResult<NodeKeys>()> load;
  std::chrono::milliseconds watchdog_period = kKeystoreWatchdogPeriod;
  // One log line (without the "[tavrin] " prefix, which the sink adds).
  std::function<void(std::string_view)> log;
  // Runs a task on the asynchronous runtime without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  // The compute-sharing worker that the late-arrival worker runs once the keys are installed.
  std::function<Status()> contribute;
};

// The background read of this machine's node keys: one reader thread loads or creates them, a watchdog reports a
// read that has not returned within each period, and the status tells at any moment how far the read has come.
// The status and the keys each have their own lock; no two of these locks, nor the settings lock, are ever held
// together, and none is held across a sleep, a log write or a call into the credential store.
class KeystoreGate : public std::enable_shared_from_this<KeystoreGate> {
 public:
  [[nodiscard]] static std::shared_ptr<KeystoreGate> create();

  // Starts the read once; later calls do nothing. Returns without waiting for either thread.
  void start(std::shared_ptr<AppState> state, KeystoreReadHooks hooks);

  [[nodiscard]] KeystoreStatus status_snapshot() const;
  [[nodiscard]] std::optional<NodeKeys> node_keys_snapshot() const;
  [[nodiscard]] std::string explain_text() const;

  // Hands over the keys once they are there, or what there is when the read has ended or the budget is spent.
  // Looks every 100 ms on a timer of `executor`, so no thread waits meanwhile; with nothing left to wait for it
  // answers before returning.
  void wait_for_node_keys(const asio::any_io_executor& executor, std::chrono::milliseconds budget,
                          std::function<void(std::optional<NodeKeys>)> done);

 private:
  KeystoreGate() = default;

  struct Read;
  static void reader_thread(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<Read> read,
                            std::shared_ptr<AppState> state);
  static void watchdog_thread(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<Read> read);
  static void late_arrival_worker(const KeystoreReadHooks& hooks);

  std::atomic<bool> read_started_{false};
  SharedGuarded<KeystoreStatus> status_;
  SharedGuarded<std::optional<NodeKeys>> node_keys_;
};

// The blocked status with its four fixed texts.
[[nodiscard]] KeystoreStatus blocked_keystore_status(std::uint64_t elapsed_ms);

// The status as compact JSON text, appended to `out`.
void encode_keystore_status(const KeystoreStatus& status, std::string& out);

// The one gate of the process, made on first use and never destroyed.
[[nodiscard]] std::shared_ptr<KeystoreGate> keystore_gate();

// The process gate's operations.
void start_keystore_read(std::shared_ptr<AppState> state, KeystoreReadHooks hooks);
[[nodiscard]] KeystoreStatus keystore_status_snapshot();
[[nodiscard]] std::optional<NodeKeys> node_keys_snapshot();
[[nodiscard]] std::string keystore_explain_text();
void wait_for_node_keys(const asio::any_io_executor& executor, std::chrono::milliseconds budget,
                        std::function<void(std::optional<NodeKeys>)> done);

}  // namespace tavrin
