#include "dormiq-core/keys/key_storage.h"

#include <fmt/format.h>
#include <sodium.h>

#include <system_error>

#include "common/os_error.h"
#include "common/text.h"
#include "dormiq-core/keys/stored_keys.h"
#include "platform/files.h"

namespace dormiq {
namespace fs = std::filesystem;

namespace {

// The stored text holds the private keys; it is wiped once written.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// The key file holds a few hundred bytes; anything near this is not one.
constexpr std::size_t kKeyFileCap = 64 * 1024;

}  // namespace

std::optional<fs::path> node_keys_file_path(const KeyPlaces& places) {
  auto home = places.home();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".dormiq" / "node-keys.json";
}

KeysResult<std::optional<NodeKeys>> read_node_keys_file(const KeyPlaces& places) {
  auto path = node_keys_file_path(places);
  if (!path) return std::unexpected(KeysError::unavailable("no home dir"));
  namespace platform = tavrin::platform;
  auto read =
      platform::read_user_file(*path, platform::FinalLink::Follow,
                               platform::UserFileRules{.cap = kKeyFileCap, .owner_only = platform::OwnerOnly::Tighten});
  if (!read) {
    if (read.error().kind == platform::UserFileError::Kind::Missing) return std::optional<NodeKeys>();
    return std::unexpected(KeysError::unavailable(std::move(read.error().text)));
  }
  WipedText held{std::move(read->bytes)};
  if (read->narrowed_from && places.log)
    places.log(fmt::format("node keys: {} was readable by others (mode {:04o}); narrowed to 0600", path->string(),
                           *read->narrowed_from));
  if (!tavrin::is_valid_utf8(held.text))
    return std::unexpected(KeysError::unavailable("stream did not contain valid UTF-8"));
  auto keys = parse_stored_keys(held.text);
  if (!keys) return std::unexpected(KeysError::invalid_stored_keys());
  return std::optional<NodeKeys>(std::move(*keys));
}

KeysResult<void> save_node_keys(const KeyPlaces& places, const NodeKeys& keys) {
  WipedText text{write_stored_keys(keys)};
  // Any refusal of the credential store hands the keys to the key file.
  if (places.entry && places.entry->write_password(text.text)) return {};

  auto path = node_keys_file_path(places);
  if (!path) return std::unexpected(KeysError::unavailable("no home dir"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(KeysError::unavailable(tavrin::os_error_text(ec)));
  if (auto written = places.write_private_file(*path, text.text); !written)
    return std::unexpected(KeysError::unavailable(written.error()));
  return {};
}

KeysResult<NodeKeys> load_or_create_node_keys(const KeyPlaces& places) {
  std::optional<EntryReadError> entry_error;
  if (places.entry) {
    auto password = places.entry->read_password();
    if (password) {
      WipedText held{std::move(*password)};
      auto keys = parse_stored_keys(held.text);
      if (!keys) return std::unexpected(KeysError::invalid_stored_keys());
      return std::move(*keys);
    }
    entry_error = std::move(password.error());
  }

  // A key file that is there but cannot be used may still be this machine's only copy of its identity: new keys
  // would be written over it, so the load fails instead and leaves it for the user to look at.
  if (auto path = node_keys_file_path(places)) {
    auto from_file = read_node_keys_file(places);
    if (!from_file) {
      const KeysError& failed = from_file.error();
      const std::string why = failed.kind == KeysError::Kind::InvalidStoredKeys ? "invalid stored keys" : failed.text;
      return std::unexpected(KeysError::unavailable(fmt::format("key file {}: {}", path->string(), why)));
    }
    if (*from_file) return std::move(**from_file);
  }

  // A store that is there but would not answer may hold this machine's identity: new keys would replace it.
  if (entry_error && entry_error->kind == EntryReadError::Kind::Refused)
    return std::unexpected(KeysError::unavailable(entry_error->text));

  auto keys = generate_node_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (auto saved = save_node_keys(places, *keys); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(*keys);
}

KeysResult<void> verify_node_keys_binding(const KeyPlaces& places, const NodeKeys& keys) {
  auto stored = load_or_create_node_keys(places);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->sign_public != keys.sign_public || stored->box_public != keys.box_public)
    return std::unexpected(KeysError::unavailable("node re-bind requires machine key from OS keystore"));
  return {};
}

tavrin::Status persist_node_keys_checked(const KeyPlaces& places, NodeKeys keys) {
  if (auto saved = save_node_keys(places, keys); !saved) return tavrin::error(saved.error().display());
  if (auto bound = verify_node_keys_binding(places, keys); !bound) return tavrin::error(bound.error().display());
  return {};
}

}  // namespace dormiq
