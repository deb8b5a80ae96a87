#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tavrin {

// The status of the keystore gate, the background read of the node keys. The keystore subsystem fills it; the
// status reply only embeds a snapshot of it.
struct KeystoreStatus {
  struct NotStarted {
    bool operator==(const NotStarted&) const = default;
  };
  struct Pending {
    std::uint64_t elapsed_ms = 0;
    bool operator==(const Pending&) const = default;
  };
  // A read pending so long that the system's keychain prompt is probably waiting on the user.
  struct Blocked {
    std::uint64_t elapsed_ms = 0;
    std::string reason;
    std::string likely_cause;
    std::string impact;
    std::string remedy;
    bool operator==(const Blocked&) const = default;
  };
  struct Ready {
    std::uint64_t elapsed_ms = 0;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::uint64_t elapsed_ms = 0;
    std::string reason;
    bool operator==(const Failed&) const = default;
  };

  std::variant<NotStarted, Pending, Blocked, Ready, Failed> kind;

  bool operator==(const KeystoreStatus&) const = default;
};

// {"state":"<kind>", then the kind's members in their fixed order}.
[[nodiscard]] nlohmann::ordered_json keystore_status_json(const KeystoreStatus& status);

// The user's explanation of a status; empty for not_started and ready.
[[nodiscard]] std::string keystore_explain_text_for(const KeystoreStatus& status);

// Where the status reply gets the gate's status from. Each call takes its own snapshot of the gate.
class KeystoreStatusSource {
 public:
  virtual ~KeystoreStatusSource() = default;
  [[nodiscard]] virtual KeystoreStatus status_snapshot() const = 0;
  [[nodiscard]] virtual std::string explain_text() const = 0;
};

// The gate before its read has been started: the state of every run until the keystore subsystem starts it.
class NotStartedKeystore final : public KeystoreStatusSource {
 public:
  KeystoreStatus status_snapshot() const override { return KeystoreStatus{}; }
  std::string explain_text() const override { return {}; }
};

}  // namespace tavrin
