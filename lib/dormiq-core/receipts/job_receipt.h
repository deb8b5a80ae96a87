#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dormiq-core/receipts/model_identity.h"

namespace dormiq {

// What one finished job did and cost; signed over its canonical bytes.
struct JobReceipt {
  std::string job_id;
  int32_t attempt_id = 0;
  std::string input_hash;
  std::string output_hash;
  std::string node_id;
  std::string model_id;
  std::string model_class;
  std::string started;
  std::string finished;
  double cost = 0;
  int32_t cost_cents = 0;
  int32_t input_tokens = 0;
  int32_t output_tokens = 0;
  std::string price_book_version;
  nlohmann::json requested_options;
  nlohmann::json applied_options;
  std::string parent_receipt_hash;
  std::string receipt_schema_version;
  std::optional<ModelIdentity> model_identity;
};

struct SignedReceipt {
  JobReceipt receipt;
  std::string signature;   // URL-safe base64 without padding
  std::string signer_pub;  // URL-safe base64 without padding
  std::optional<std::string> content_hash;
  std::optional<std::string> sealed_output_b64;  // standard base64 with padding
};

// The receipt's JSON form: 18 members, plus "model_identity" when the receipt has one.
nlohmann::json receipt_to_json(const JobReceipt& receipt);

// The body of the 200 reply to a run: the receipt's members plus the signature, the signer key and, when
// present, the content hash and the sealed output.
nlohmann::json build_run_response(const SignedReceipt& signed_receipt);

// An integer as the value type holds it: unsigned from 0 up, signed below.
nlohmann::json json_integer(int64_t value);

}  // namespace dormiq
