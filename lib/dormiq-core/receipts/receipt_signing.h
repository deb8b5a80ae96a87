#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dormiq-core/keys/node_keys.h"
#include "dormiq-core/receipts/job_receipt.h"

namespace dormiq {

// The signed message: the receipt's members in canonical form. A schema version that is empty or "1" after
// trimming gives the 17-member version-1 form; any other adds the version and, when present, the identity.
[[nodiscard]] std::string canonical_receipt_bytes(const JobReceipt& receipt);

// sha256_hex of the canonical bytes: covers the receipt only, not its signature or sealed output.
[[nodiscard]] std::string receipt_content_hash(const JobReceipt& receipt);

// An Ed25519 signing key in libsodium's form: the 32-byte seed followed by the 32-byte public key.
using Ed25519SecretKey = std::span<const uint8_t, 64>;

// Signs the canonical bytes with pure Ed25519; `content_hash` is set, `sealed_output_b64` left absent.
[[nodiscard]] SignedReceipt sign_receipt(Ed25519SecretKey signing_key, JobReceipt receipt);

// The same with the node's signing key.
[[nodiscard]] SignedReceipt sign_receipt(const SigningKey& signing_key, JobReceipt receipt);

}  // namespace dormiq
