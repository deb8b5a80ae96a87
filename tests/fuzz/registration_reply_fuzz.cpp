// The control plane's answer to a node registration, any bytes. An answer that reads must read back unchanged
// from both forms written again (object, and the array of the eleven fields with the nested configuration as an
// array too); a refusal always carries the reader's message.

#include <nlohmann/json.hpp>

#include "dormiq-core/quarn/registration.h"
#include "fuzz_support.h"

namespace {

using dormiq::RegisterResponse;

nlohmann::json object_form(const RegisterResponse& r) {
  nlohmann::json config = {{"scheduler_url", r.config.scheduler_url},
                           {"recommended_models", r.config.recommended_models},
                           {"check_in_interval_seconds", r.config.check_in_interval_seconds}};
  return {{"node_id", r.node_id},
          {"enroll_token", r.enroll_token},
          {"enroll_token_id", r.enroll_token_id},
          {"enroll_token_expires_at", r.enroll_token_expires_at},
          {"policy_token", r.policy_token},
          {"policy_expires_at", r.policy_expires_at},
          {"policy_public_key", r.policy_public_key},
          {"scheduler_url", r.scheduler_url},
          {"config", config},
          {"dev_auth", r.dev_auth},
          {"dev_auth_note", r.dev_auth_note ? nlohmann::json(*r.dev_auth_note) : nlohmann::json()}};
}

nlohmann::json array_form(const RegisterResponse& r) {
  nlohmann::json config = nlohmann::json::array(
      {r.config.scheduler_url, r.config.recommended_models, r.config.check_in_interval_seconds});
  return nlohmann::json::array({r.node_id, r.enroll_token, r.enroll_token_id, r.enroll_token_expires_at,
                                r.policy_token, r.policy_expires_at, r.policy_public_key, r.scheduler_url, config,
                                r.dev_auth,
                                r.dev_auth_note ? nlohmann::json(*r.dev_auth_note) : nlohmann::json()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto reply = dormiq::read_register_response(text);
  if (!reply) {
    FUZZ_CHECK(!reply.error().empty(), tavrin::fuzz::excerpt(text));
    return 0;
  }
  tavrin::fuzz::check_reads_back(dormiq::read_register_response, *reply, object_form(*reply).dump());
  tavrin::fuzz::check_reads_back(dormiq::read_register_response, *reply, array_form(*reply).dump());
  // Only white space may follow the value.
  tavrin::fuzz::check_reads_back(dormiq::read_register_response, *reply, " \r\n\t" + object_form(*reply).dump() + "\n");
  return 0;
}
