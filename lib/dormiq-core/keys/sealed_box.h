#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dormiq-core/keys/node_keys.h"

namespace dormiq {

// libsodium's sealed box (X25519 with a one-time sender key, XSalsa20-Poly1305, nonce from BLAKE2b of the two
// public keys): one-time public key, tag, ciphertext; 48 bytes longer than the plaintext.
//
// Opens with the node's 32-byte box secret alone; the public key for the nonce is derived from it.
[[nodiscard]] std::expected<std::vector<uint8_t>, SealError> open_sealed_input(std::span<const uint8_t> sealed,
                                                                               std::span<const uint8_t> box_private);
// Seals to the caller's 32-byte box public key.
[[nodiscard]] std::expected<std::vector<uint8_t>, SealError> seal_output(std::span<const uint8_t> plaintext,
                                                                         std::span<const uint8_t> recipient_public);

// The job runner's two steps around them, on the request's standard base64 texts. The recipient key must decode
// but takes no part in opening: the node opens with its own key pair. Nothing on any failure (bad base64, any
// SealError), which the runner reports as a failed decryption.
[[nodiscard]] std::optional<std::vector<uint8_t>> open_job_input(std::string_view ciphertext_b64,
                                                                 std::string_view recipient_pub_b64,
                                                                 std::span<const uint8_t> box_private);
// The sealed output in standard base64 with padding.
[[nodiscard]] std::optional<std::string> seal_job_output(std::string_view output, std::string_view caller_box_pub_b64);

}  // namespace dormiq
