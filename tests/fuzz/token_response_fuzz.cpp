// The identity provider's answer to the code exchange, any bytes. A reply that reads must read back the same from
// both forms written again (object with the present members, array in field order); a refusal names the record.

#include <nlohmann/json.hpp>

#include "auth/token_response.h"
#include "fuzz_support.h"

namespace {

using tavrin::auth::TokenResponse;

bool same(const TokenResponse& a, const TokenResponse& b) {
  return a.id_token == b.id_token && a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.expires_in == b.expires_in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto reply = tavrin::auth::read_token_response(text);
  if (!reply) {
    FUZZ_CHECK(reply.error().find("struct TokenResponse") != std::string::npos, reply.error());
    return 0;
  }
  nlohmann::json object = {{"id_token", reply->id_token}};
  nlohmann::json array = nlohmann::json::array({reply->id_token, nullptr, nullptr, nullptr});
  if (reply->access_token) object["access_token"] = array[1] = *reply->access_token;
  if (reply->refresh_token) object["refresh_token"] = array[2] = *reply->refresh_token;
  if (reply->expires_in) object["expires_in"] = array[3] = *reply->expires_in;
  tavrin::fuzz::check_reads_back(tavrin::auth::read_token_response, *reply, object.dump(), same);
  tavrin::fuzz::check_reads_back(tavrin::auth::read_token_response, *reply, array.dump(), same);
  return 0;
}
