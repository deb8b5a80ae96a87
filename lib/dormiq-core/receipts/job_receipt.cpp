/*
 * Builds the JSON object served for a run from a signed job receipt. receipt_to_json puts each
 * receipt field under its own name. build_run_response adds signature and signer_pub to that
 * object, plus content_hash and sealed_output_b64 when present. Integer fields go through
 * json_integer.
 */
#include "dormiq-core/receipts/job_receipt.h"

#include "common/json_write.h"

namespace dormiq {

nlohmann::json json_integer(int64_t value) {
  // A non-negative value is stored as unsigned and a negative one as signed, e.g. 42 becomes
  // unsigned 42 and -3 stays signed. These are the types nlohmann's parser gives the same numbers.
  if (value >= 0) return static_cast<uint64_t>(value);
  return value;
}

nlohmann::json receipt_to_json(const JobReceipt& receipt) {
  nlohmann::json out = nlohmann::json::object();
  out["job_id"] = receipt.job_id;
  out["attempt_id"] = json_integer(receipt.attempt_id);
  out["input_hash"] = receipt.input_hash;
  out["output_hash"] = receipt.output_hash;
  out["node_id"] = receipt.node_id;
  out["model_id"] = receipt.model_id;
  out["model_class"] = receipt.model_class;
  out["started"] = receipt.started;
  out["finished"] = receipt.finished;
  out["cost"] = tavrin::json_float<nlohmann::json>(receipt.cost);
  out["cost_cents"] = json_integer(receipt.cost_cents);
  out["input_tokens"] = json_integer(receipt.input_tokens);
  out["output_tokens"] = json_integer(receipt.output_tokens);
  out["price_book_version"] = receipt.price_book_version;
  out["requested_options"] = receipt.requested_options;
  out["applied_options"] = receipt.applied_options;
  out["parent_receipt_hash"] = receipt.parent_receipt_hash;
  out["receipt_schema_version"] = receipt.receipt_schema_version;
  // When there is no model identity, the key is left out entirely rather than written as null.
  if (receipt.model_identity) out["model_identity"] = model_identity_to_json(*receipt.model_identity);
  return out;
}

nlohmann::json build_run_response(const SignedReceipt& signed_receipt) {
  nlohmann::json out = receipt_to_json(signed_receipt.receipt);
  out["signature"] = signed_receipt.signature;
  out["signer_pub"] = signed_receipt.signer_pub;
  if (signed_receipt.content_hash) out["content_hash"] = *signed_receipt.content_hash;
  if (signed_receipt.sealed_output_b64) out["sealed_output_b64"] = *signed_receipt.sealed_output_b64;
  return out;
}

}  // namespace dormiq
