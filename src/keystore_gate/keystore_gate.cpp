/*
 * Runs the process's single background read of the node keys on two detached threads that share
 * one Read record. The reader calls the load hook, installs the keys in the gate and the settings,
 * then sets the final status. The watchdog wakes each period, or at once when the reader finishes,
 * and replaces a status that is not yet final with Blocked. Callers take snapshots, or use
 * wait_for_node_keys, which polls on an asio timer. keystore_gate() makes the gate on first use,
 * and the free functions at the end forward to it.
 */
#include "keystore_gate/keystore_gate.h"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/steady_timer.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "common/json_write.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBlockedReason = "os_keystore_read_did_not_return";
constexpr std::string_view kBlockedCause = "keychain_acl_prompt_or_locked_keychain";
constexpr std::string_view kBlockedImpact = "node_keys_unavailable_heartbeat_deferred";
constexpr std::string_view kBlockedRemedy = "answer_the_keychain_prompt_or_unlock_the_login_keychain";

std::uint64_t elapsed_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Pending and Blocked can still change; only Ready and Failed end the read.
bool is_final(const KeystoreStatus& status) {
  return std::holds_alternative<KeystoreStatus::Ready>(status.kind) ||
         std::holds_alternative<KeystoreStatus::Failed>(status.kind);
}

// A detached, named thread; a thread that cannot be made is not reported.
template <class Body>
void start_detached(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      // An exception must not end the process from a thread nobody joins.
      try {
        body();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// What the two threads of one read share besides the gate.
struct KeystoreGate::Read {
  KeystoreReadHooks hooks;
  // Every elapsed_ms, the watchdog's included, is measured from this point.
  Clock::time_point start;
  // Set by the reader when it is done, so the watchdog's next pass comes at once instead of a period later.
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

// The constructor is private, so std::make_shared cannot reach it.
std::shared_ptr<KeystoreGate> KeystoreGate::create() { return std::shared_ptr<KeystoreGate>(new KeystoreGate()); }

void KeystoreGate::start(std::shared_ptr<AppState> state, KeystoreReadHooks hooks) {
  // Only the first caller sees false; concurrent or later calls return here.
  if (read_started_.exchange(true)) return;
  auto read = std::make_shared<Read>();
  read->hooks = std::move(hooks);
  read->start = Clock::now();
  *status_.write() = KeystoreStatus{KeystoreStatus::Pending{0}};
  read->hooks.log(
      "keystore_read_started thread=qz-keystore service=dormiq account=node-keys-v1 blocking=false "
      "on_thread=background note=boot_never_waits_for_this");
  // Each lambda holds the gate and the Read by shared_ptr, so both live until both threads end. If
  // the reader thread cannot be made, the status never becomes final and the watchdog reports
  // Blocked every period.
  start_detached(kKeystoreWatchdogThreadName,
                 [gate = shared_from_this(), read] { watchdog_thread(gate, read); });
  start_detached(kKeystoreReaderThreadName,
                 [gate = shared_from_this(), read, state = std::move(state)] { reader_thread(gate, read, state); });
}

void KeystoreGate::reader_thread(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<Read> read,
                                 std::shared_ptr<AppState> state) {
  // A load that throws (memory exhausted, a broken store library) is a failed read, not a dead reader that
  // leaves the status pending for ever.
  dormiq::KeysResult<NodeKeys> loaded = std::unexpected(dormiq::KeysError::unavailable("key read did not finish"));
  try {
    loaded = read->hooks.load();
  } catch (const std::exception& e) {
    loaded = std::unexpected(dormiq::KeysError::unavailable(fmt::format("key read failed: {}", e.what())));
  } catch (...) {
    loaded = std::unexpected(dormiq::KeysError::unavailable("key read failed: unknown exception"));
  }
  const std::uint64_t elapsed_ms = elapsed_ms_since(read->start);
  if (!loaded) {
    const std::string reason = loaded.error().display();
    *gate->status_.write() = KeystoreStatus{KeystoreStatus::Failed{elapsed_ms, reason}};
    read->hooks.log(fmt::format(
        "keystore_read_failed elapsed_ms={} reason={} keys_installed=false "
        "impact=node_keys_unavailable_heartbeat_deferred",
        elapsed_ms, reason));
  } else {
    // The keys go in before the status says ready, so whoever sees ready also finds them.
    *gate->node_keys_.write() = *loaded;
    state->settings.write()->keys = std::move(*loaded);
    *gate->status_.write() = KeystoreStatus{KeystoreStatus::Ready{elapsed_ms}};
    read->hooks.log(fmt::format("keystore_read_completed elapsed_ms={} source=os_keystore keys_installed=true",
                                elapsed_ms));
    // Runs only after a successful load; the task holds `read` so the hooks outlive this thread.
    read->hooks.spawn([read] { late_arrival_worker(read->hooks); });
  }
  {
    // Set under the mutex and notified after releasing it, so the watchdog's predicate wait cannot
    // miss it.
    std::lock_guard lock(read->mutex);
    read->done = true;
  }
  read->done_changed.notify_all();
}

void KeystoreGate::watchdog_thread(std::shared_ptr<KeystoreGate> gate, std::shared_ptr<Read> read) {
  for (;;) {
    {
      std::unique_lock lock(read->mutex);
      // Example with a 15000 ms period and a 40 s read: Blocked is logged near 15 s and 30 s; at
      // 40 s the reader has already set Ready before `done`, so this pass finds a final status and
      // returns.
      read->done_changed.wait_for(lock, read->hooks.watchdog_period, [&] { return read->done; });
    }
    const std::uint64_t elapsed_ms = elapsed_ms_since(read->start);
    {
      // The test and the replacement are one step, so a final status is never overwritten.
      auto status = gate->status_.write();
      if (is_final(*status)) return;
      *status = blocked_keystore_status(elapsed_ms);
    }
    // Logged after the status lock is released.
    read->hooks.log(fmt::format(
        "keystore_read_blocked elapsed_ms={} reason={} likely_cause={} impact={} remedy={} boot_gated=false",
        elapsed_ms, kBlockedReason, kBlockedCause, kBlockedImpact, kBlockedRemedy));
  }
}

void KeystoreGate::late_arrival_worker(const KeystoreReadHooks& hooks) {
  if (auto contributed = hooks.contribute(); contributed) {
    hooks.log("keystore_late_arrival_worker_started");
  } else {
    hooks.log(fmt::format("keystore_late_arrival_worker_skipped reason={}", contributed.error()));
  }
}

KeystoreStatus KeystoreGate::status_snapshot() const { return *status_.read(); }

std::optional<NodeKeys> KeystoreGate::node_keys_snapshot() const { return *node_keys_.read(); }

std::string KeystoreGate::explain_text() const { return keystore_explain_text_for(status_snapshot()); }

void KeystoreGate::wait_for_node_keys(const asio::any_io_executor& executor, std::chrono::milliseconds budget,
                                      std::function<void(std::optional<NodeKeys>)> done) {
  struct Wait {
    std::shared_ptr<KeystoreGate> gate;
    Clock::time_point deadline;
    std::function<void(std::optional<NodeKeys>)> done;
    asio::steady_timer timer;
    static void look(const std::shared_ptr<Wait>& wait) {
      // With keys already present, `done` runs before wait_for_node_keys returns.
      if (auto keys = wait->gate->node_keys_snapshot()) return wait->done(std::move(keys));
      // Example with a 250 ms budget while the read is pending: looks at about 0, 100 and 200 ms,
      // then at about 300 ms the deadline has passed.
      if (!is_final(wait->gate->status_snapshot()) && Clock::now() < wait->deadline) {
        wait->timer.expires_after(std::chrono::milliseconds(100));
        // The handler holds `wait`, keeping the Wait and its timer alive; the error code is
        // ignored, so a cancelled timer just looks again.
        wait->timer.async_wait([wait](const std::error_code&) { look(wait); });
        return;
      }
      // Looked up again: if the status turned Ready after the first look, the keys, installed
      // before it, are there now. Otherwise this may be nullopt.
      wait->done(wait->gate->node_keys_snapshot());
    }
  };
  auto wait = std::make_shared<Wait>(
      Wait{shared_from_this(), Clock::now() + budget, std::move(done), asio::steady_timer(executor)});
  Wait::look(wait);
}

KeystoreStatus blocked_keystore_status(std::uint64_t elapsed_ms) {
  return KeystoreStatus{KeystoreStatus::Blocked{elapsed_ms, std::string(kBlockedReason), std::string(kBlockedCause),
                                                std::string(kBlockedImpact), std::string(kBlockedRemedy)}};
}

void encode_keystore_status(const KeystoreStatus& status, std::string& out) {
  append_json(out, keystore_status_json(status));
}

std::shared_ptr<KeystoreGate> keystore_gate() {
  // Threads that may outlive main hold it too; it is never destroyed.
  static auto* gate = new std::shared_ptr<KeystoreGate>(KeystoreGate::create());
  return *gate;
}

void start_keystore_read(std::shared_ptr<AppState> state, KeystoreReadHooks hooks) {
  keystore_gate()->start(std::move(state), std::move(hooks));
}

KeystoreStatus keystore_status_snapshot() { return keystore_gate()->status_snapshot(); }

std::optional<NodeKeys> node_keys_snapshot() { return keystore_gate()->node_keys_snapshot(); }

std::string keystore_explain_text() { return keystore_gate()->explain_text(); }

void wait_for_node_keys(const asio::any_io_executor& executor, std::chrono::milliseconds budget,
                        std::function<void(std::optional<NodeKeys>)> done) {
  keystore_gate()->wait_for_node_keys(executor, budget, std::move(done));
}

}  // namespace tavrin
