#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dormiq-core/keys/node_keys.h"

namespace dormiq {

// The credential-store entry that holds the node keys.
inline constexpr std::string_view kNodeKeysService = "dormiq";
inline constexpr std::string_view kNodeKeysAccount = "node-keys-v1";

// Why the entry could not be read. Only a missing entry and a machine without any credential store may lead to
// new keys; a store that is there but refuses (locked, prompt declined, failing) might be hiding this machine's
// identity.
struct EntryReadError {
  enum class Kind { NoEntry, NoStore, Refused };
  Kind kind = Kind::Refused;
  std::string text;  // the store's own text
};

// One entry of the credential store, found by service and account.
class KeyEntry {
 public:
  virtual ~KeyEntry() = default;
  [[nodiscard]] virtual std::expected<std::string, EntryReadError> read_password() = 0;
  [[nodiscard]] virtual tavrin::Status write_password(std::string_view password) = 0;
};

// Where the node keys live: the credential-store entry and, when that cannot take them, the key file under HOME.
struct KeyPlaces {
  std::shared_ptr<KeyEntry> entry;
  // The value of HOME, when set.
  std::function<std::optional<std::string>()> home;
  // Puts a file into place whole and readable by this user only; the error is the operating system's text.
  std::function<tavrin::Status(const std::filesystem::path&, std::string_view)> write_private_file;
  // One log line; may be empty.
  std::function<void(std::string_view)> log;
};

// HOME/.dormiq/node-keys.json; none without HOME (no other way of finding the home folder is tried).
[[nodiscard]] std::optional<std::filesystem::path> node_keys_file_path(const KeyPlaces& places);

// The keys of the key file; none when nothing is there under its name. Anything else there that is not a small
// regular file of valid keys is an error (a link, a FIFO, a folder, more than 64 KiB, bad content). A file that
// others may read is narrowed to 0600 as it is read, and `log` is told.
[[nodiscard]] KeysResult<std::optional<NodeKeys>> read_node_keys_file(const KeyPlaces& places);

// The credential store first; the key file only when the store does not take the keys.
[[nodiscard]] KeysResult<void> save_node_keys(const KeyPlaces& places, const NodeKeys& keys);

// The stored keys (credential store, then key file), or new keys saved when none are stored: only when the store
// has no entry or this machine has no store at all, and no key file exists. A key file that exists but cannot
// be used is an error, never replaced. Blocks for as long as the credential store does.
[[nodiscard]] KeysResult<NodeKeys> load_or_create_node_keys(const KeyPlaces& places);

// The stored public keys must be the given ones; the private halves are not compared.
[[nodiscard]] KeysResult<void> verify_node_keys_binding(const KeyPlaces& places, const NodeKeys& keys);

// Saves, then checks that the keys read back are these; the error is the display text.
[[nodiscard]] tavrin::Status persist_node_keys_checked(const KeyPlaces& places, NodeKeys keys);

}  // namespace dormiq
