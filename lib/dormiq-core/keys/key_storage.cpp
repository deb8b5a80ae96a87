#include "dormiq-core/keys/key_storage.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/os_error.h"
#include "common/text.h"
#include "dormiq-core/keys/stored_keys.h"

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

// The whole file; the error is the operating system's text, "<message> (os error N)".
tavrin::Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tavrin::error(tavrin::os_error_text(errno));
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(out.data(), out.size());
      sodium_memzero(buffer, sizeof buffer);
      ::close(fd);
      return tavrin::error(tavrin::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  sodium_memzero(buffer, sizeof buffer);
  ::close(fd);
  return out;
}

}  // namespace

std::optional<fs::path> node_keys_file_path(const KeyPlaces& places) {
  auto home = places.home();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".dormiq" / "node-keys.json";
}

KeysResult<std::optional<NodeKeys>> read_node_keys_file(const KeyPlaces& places) {
  auto path = node_keys_file_path(places);
  if (!path) return std::unexpected(KeysError::unavailable("no home dir"));
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) return std::optional<NodeKeys>();  // missing, or its metadata unreadable: no keys
  auto text = read_whole_file(*path);
  if (!text) return std::unexpected(KeysError::unavailable(text.error()));
  WipedText held{std::move(*text)};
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

  // The key file's own errors only mean that it holds no usable keys.
  if (auto from_file = read_node_keys_file(places); from_file && *from_file) return std::move(**from_file);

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
