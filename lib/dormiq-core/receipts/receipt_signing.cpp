/*
 * Turns a JobReceipt into the exact bytes that are hashed and signed, and signs them.
 * canonical_receipt_bytes chooses the member set and serialises it with write_canonical_object;
 * receipt_content_hash and both sign_receipt overloads hash or sign those same bytes, so a
 * SignedReceipt's content_hash is the hash of the message its signature covers. One overload signs
 * with a raw libsodium key; the other uses SigningKey.
 */
#include "dormiq-core/receipts/receipt_signing.h"

#include <sodium.h>

#include <cstdlib>

#include "common/base64.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/text.h"
#include "dormiq-core/receipts/canonical_json.h"

namespace dormiq {

std::string canonical_receipt_bytes(const JobReceipt& receipt) {
  nlohmann::json members = nlohmann::json::object();
  members["job_id"] = receipt.job_id;
  // Integers go through json_integer, so a value from 0 up is stored as unsigned whatever its C++
  // type.
  members["attempt_id"] = json_integer(receipt.attempt_id);
  members["input_hash"] = receipt.input_hash;
  members["output_hash"] = receipt.output_hash;
  members["node_id"] = receipt.node_id;
  members["model_id"] = receipt.model_id;
  members["model_class"] = receipt.model_class;
  members["started"] = receipt.started;
  members["finished"] = receipt.finished;
  members["cost"] = receipt.cost;
  members["cost_cents"] = json_integer(receipt.cost_cents);
  members["input_tokens"] = json_integer(receipt.input_tokens);
  members["output_tokens"] = json_integer(receipt.output_tokens);
  members["price_book_version"] = receipt.price_book_version;
  members["requested_options"] = receipt.requested_options;
  members["applied_options"] = receipt.applied_options;
  members["parent_receipt_hash"] = receipt.parent_receipt_hash;
  // The trimmed text only decides the form: " 2 " adds the version as " 2 ", untrimmed, along with
  // the identity, while " 1 " gives the version-1 form and drops any identity.
  const std::string_view version = tavrin::trim_unicode_whitespace(receipt.receipt_schema_version);
  if (!version.empty() && version != "1") {
    members["receipt_schema_version"] = receipt.receipt_schema_version;
    // The canonical identity writes a non-finite temperature or top_p as 0 rather than null.
    if (receipt.model_identity) members["model_identity"] = canonical_model_identity(*receipt.model_identity);
  }
  return write_canonical_object(members);
}

std::string receipt_content_hash(const JobReceipt& receipt) {
  return tavrin::sha256_hex(canonical_receipt_bytes(receipt));
}

SignedReceipt sign_receipt(Ed25519SecretKey signing_key, JobReceipt receipt) {
  // Built before the receipt is moved into the result.
  const std::string message = canonical_receipt_bytes(receipt);
  uint8_t signature[crypto_sign_BYTES];
  // A detached signature: the 64 signature bytes are written apart from the message.
  if (crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           signing_key.data()) != 0) {
    // Signing with a well-formed key cannot fail; a report that it did is a broken invariant, not a job error.
    tavrin::log_line("signature operation failed");
    std::abort();
  }
  uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  // The public key is taken from the secret key itself, so signer_pub always matches the key that
  // signed.
  crypto_sign_ed25519_sk_to_pk(public_key, signing_key.data());

  SignedReceipt out;
  out.signer_pub = tavrin::encode_base64url_unpadded(public_key);
  out.content_hash = tavrin::sha256_hex(message);
  out.signature = tavrin::encode_base64url_unpadded(signature);
  out.receipt = std::move(receipt);
  return out;
}

SignedReceipt sign_receipt(const SigningKey& signing_key, JobReceipt receipt) {
  const std::string message = canonical_receipt_bytes(receipt);
  SignedReceipt out;
  // The same canonical bytes as the libsodium overload, so both overloads sign identical messages
  // for the same receipt.
  out.signature = tavrin::encode_base64url_unpadded(signing_key.sign(tavrin::as_bytes(message)));
  out.signer_pub = tavrin::encode_base64url_unpadded(signing_key.public_key());
  out.content_hash = tavrin::sha256_hex(message);
  out.receipt = std::move(receipt);
  return out;
}

}  // namespace dormiq
