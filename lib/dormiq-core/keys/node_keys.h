#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "state/node_keys.h"

namespace dormiq {

using tavrin::NodeKeys;

// The error of loading, saving and checking node keys.
struct KeysError {
  enum class Kind { Unavailable, InvalidStoredKeys };

  Kind kind = Kind::Unavailable;
  std::string text;  // what made the keys unavailable; empty for InvalidStoredKeys

  static KeysError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static KeysError invalid_stored_keys() { return {Kind::InvalidStoredKeys, {}}; }

  // "keystore unavailable: <text>" or "invalid stored keys".
  [[nodiscard]] std::string display() const;

  bool operator==(const KeysError&) const = default;
};

template <class T>
using KeysResult = std::expected<T, KeysError>;

// The error of sealing, unsealing and key conversion.
enum class SealError { SealFailed, UnsealFailed, InvalidKeyLength };

[[nodiscard]] std::string_view seal_error_text(SealError error);

inline constexpr std::size_t kNodeKeyBytes = 32;

// Fresh keys: 32 random bytes as the X25519 secret (stored as drawn, not clamped) and 32 further random bytes as
// the Ed25519 seed, each with its public key. Fails only when the random source cannot be set up.
[[nodiscard]] KeysResult<NodeKeys> generate_node_keys();

// The record made from the two secrets, with the public keys derived from them.
[[nodiscard]] NodeKeys node_keys_from_secrets(std::span<const std::uint8_t, kNodeKeyBytes> box_secret,
                                              std::span<const std::uint8_t, kNodeKeyBytes> sign_seed);

// An Ed25519 signing key expanded from a 32-byte seed; the expanded secret is wiped when the key goes away.
class SigningKey {
 public:
  static constexpr std::size_t kSecretBytes = 64;
  static constexpr std::size_t kPublicBytes = 32;
  static constexpr std::size_t kSignatureBytes = 64;

  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  [[nodiscard]] const std::array<std::uint8_t, kPublicBytes>& public_key() const { return public_; }
  [[nodiscard]] std::array<std::uint8_t, kSignatureBytes> sign(std::span<const std::uint8_t> message) const;

 private:
  friend std::expected<SigningKey, SealError> node_signing_key(const NodeKeys& keys);
  SigningKey() = default;

  std::array<std::uint8_t, kSecretBytes> secret_{};
  std::array<std::uint8_t, kPublicBytes> public_{};
};

// The signing key of `sign_private`, which must be exactly 32 bytes; `sign_public` is not consulted.
[[nodiscard]] std::expected<SigningKey, SealError> node_signing_key(const NodeKeys& keys);

// Standard base64 with "=" padding (32 bytes give 44 characters).
[[nodiscard]] std::string encode_base64_padded(std::span<const std::uint8_t> bytes);

}  // namespace dormiq
