/*
 * Opens sealed job inputs with the node's X25519 secret and seals job outputs to a caller's public
 * key, both through libsodium's sealed-box calls, with the base64 wrappers the job runner uses
 * built on top. The two sealing calls check the key length first, then set libsodium up lazily
 * once per process. The wrappers fold every failure into an empty optional.
 */
#include "dormiq-core/keys/sealed_box.h"

#include <sodium.h>

#include "common/base64.h"

namespace dormiq {
namespace {

bool sodium_ready() {
  // sodium_init gives 1 when libsodium is already set up and -1 on failure, so any non-negative
  // result counts. A failed first attempt is kept, and every later call fails too.
  static const bool ready = sodium_init() >= 0;  // thread-safe and idempotent
  return ready;
}

}  // namespace

std::expected<std::vector<uint8_t>, SealError> open_sealed_input(std::span<const uint8_t> sealed,
                                                                 std::span<const uint8_t> box_private) {
  if (box_private.size() != crypto_box_SECRETKEYBYTES) return std::unexpected(SealError::InvalidKeyLength);
  if (!sodium_ready()) return std::unexpected(SealError::UnsealFailed);
  uint8_t box_public[crypto_box_PUBLICKEYBYTES];
  crypto_scalarmult_curve25519_base(box_public, box_private.data());
  // Checked before sizing the buffer, so the subtraction cannot wrap: 47 bytes fail here, and 48
  // bytes open to an empty plaintext.
  if (sealed.size() < crypto_box_SEALBYTES) return std::unexpected(SealError::UnsealFailed);
  std::vector<uint8_t> plain(sealed.size() - crypto_box_SEALBYTES);
  // libsodium wipes its shared key and cipher state itself; the secret key is read in place, never copied.
  if (crypto_box_seal_open(plain.data(), sealed.data(), sealed.size(), box_public, box_private.data()) != 0) {
    // The output buffer is cleared before it is dropped on failure.
    sodium_memzero(plain.data(), plain.size());
    return std::unexpected(SealError::UnsealFailed);
  }
  return plain;
}

std::expected<std::vector<uint8_t>, SealError> seal_output(std::span<const uint8_t> plaintext,
                                                           std::span<const uint8_t> recipient_public) {
  if (recipient_public.size() != crypto_box_PUBLICKEYBYTES) return std::unexpected(SealError::InvalidKeyLength);
  if (!sodium_ready()) return std::unexpected(SealError::SealFailed);
  // Exactly the plaintext plus 48 bytes, e.g. 100 bytes in give 148 out.
  std::vector<uint8_t> sealed(plaintext.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(sealed.data(), plaintext.data(), plaintext.size(), recipient_public.data()) != 0)
    return std::unexpected(SealError::SealFailed);
  return sealed;
}

std::optional<std::vector<uint8_t>> open_job_input(std::string_view ciphertext_b64, std::string_view recipient_pub_b64,
                                                   std::span<const uint8_t> box_private) {
  auto ciphertext = tavrin::decode_base64(ciphertext_b64);
  if (!ciphertext) return std::nullopt;
  if (!tavrin::decode_base64(recipient_pub_b64)) return std::nullopt;
  auto plain = open_sealed_input(*ciphertext, box_private);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<std::string> seal_job_output(std::string_view output, std::string_view caller_box_pub_b64) {
  auto caller_key = tavrin::decode_base64(caller_box_pub_b64);
  if (!caller_key) return std::nullopt;
  // A key of the wrong length still decodes here; seal_output then refuses it as InvalidKeyLength,
  // which also ends as nothing.
  auto sealed = seal_output(tavrin::as_bytes(output), *caller_key);
  if (!sealed) return std::nullopt;
  return tavrin::encode_base64(*sealed);
}

}  // namespace dormiq
