/*
 * Derives and holds the node's two key pairs, a Curve25519 box pair and an Ed25519 signing pair,
 * each made from a 32-byte secret. generate_node_keys draws both secrets at random and passes them
 * to node_keys_from_secrets, which keeps the secrets as given and computes the public halves.
 * node_signing_key later re-expands the stored signing seed into a SigningKey that signs messages.
 * Temporary and moved-from secret bytes are zeroed with sodium_memzero. Also provides the display
 * texts for key and seal errors and the padded base64 used for public keys.
 */
#include "dormiq-core/keys/node_keys.h"

#include <sodium.h>

#include <utility>

#include "common/base64.h"

namespace dormiq {
namespace {

// Overwrites a secret with zeros when it goes out of scope, on every return path.
template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  // Copies are refused, so each secret sits in exactly one holder.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::string KeysError::display() const {
  if (kind == Kind::InvalidStoredKeys) return "invalid stored keys";
  return "keystore unavailable: " + text;
}

// InvalidKeyLength breaks out to the final return, which also covers any value outside the three
// enumerators.
std::string_view seal_error_text(SealError error) {
  switch (error) {
    case SealError::SealFailed:
      return "seal failed";
    case SealError::UnsealFailed:
      return "unseal failed";
    case SealError::InvalidKeyLength:
      break;
  }
  return "invalid key length";
}

NodeKeys node_keys_from_secrets(std::span<const std::uint8_t, kNodeKeyBytes> box_secret,
                                std::span<const std::uint8_t, kNodeKeyBytes> sign_seed) {
  [[maybe_unused]] const int ready = sodium_init();  // idempotent; picks the fastest implementations
  NodeKeys keys;
  // box_private keeps the raw secret, and sign_private keeps the 32-byte seed, not the 64-byte
  // expanded key.
  keys.box_private.assign(box_secret.begin(), box_secret.end());
  keys.box_public.resize(crypto_scalarmult_curve25519_BYTES);
  // The scalar is clamped inside; the stored secret stays as drawn. The base point never gives the all-zero
  // point that would make this call fail.
  (void)crypto_scalarmult_curve25519_base(keys.box_public.data(), box_secret.data());

  // The expanded signing key is needed only to produce sign_public, and it is wiped when
  // `expanded` goes out of scope on return.
  WipedBytes<crypto_sign_ed25519_SECRETKEYBYTES> expanded;
  keys.sign_private.assign(sign_seed.begin(), sign_seed.end());
  keys.sign_public.resize(crypto_sign_ed25519_PUBLICKEYBYTES);
  (void)crypto_sign_ed25519_seed_keypair(keys.sign_public.data(), expanded.bytes.data(), sign_seed.data());
  return keys;
}

KeysResult<NodeKeys> generate_node_keys() {
  // sodium_init fails only when the random source cannot be opened; the keys cannot be made then.
  if (sodium_init() < 0) return std::unexpected(KeysError::unavailable("random source unavailable"));
  WipedBytes<kNodeKeyBytes> box_secret;
  WipedBytes<kNodeKeyBytes> sign_seed;
  // Both secrets exist only in wiped holders. node_keys_from_secrets copies them into the returned
  // NodeKeys before the holders are zeroed on return.
  randombytes_buf(box_secret.bytes.data(), box_secret.bytes.size());
  randombytes_buf(sign_seed.bytes.data(), sign_seed.bytes.size());
  return node_keys_from_secrets(box_secret.bytes, sign_seed.bytes);
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

// The secret is copied and then the source's copy is zeroed, so only the destination still holds
// it. The public key stays in the source.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Self-assignment is skipped; otherwise zeroing the source would wipe this key's own secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

// Signs with the expanded secret held in secret_ and returns a detached signature of
// kSignatureBytes.
std::array<std::uint8_t, SigningKey::kSignatureBytes> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, kSignatureBytes> signature{};
  (void)crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

// Only the seed's length is checked. The expanded and public keys are rebuilt from the seed with
// the same Ed25519 derivation sign_heartbeat uses, so both give the same signature for the same
// message.
std::expected<SigningKey, SealError> node_signing_key(const NodeKeys& keys) {
  if (keys.sign_private.size() != kNodeKeyBytes) return std::unexpected(SealError::InvalidKeyLength);
  [[maybe_unused]] const int ready = sodium_init();
  SigningKey key;
  (void)crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), keys.sign_private.data());
  return key;
}

// build_enroll_request encodes both public keys through this helper.
std::string encode_base64_padded(std::span<const std::uint8_t> bytes) { return tavrin::encode_base64(bytes); }

}  // namespace dormiq
