// The scheduler's answer to an enrollment, any bytes. An answer that reads must read back unchanged from both
// forms written again ({"node_id","accepted"} and the [node_id, accepted] pair); a refusal carries a message.

#include <nlohmann/json.hpp>

#include "dormiq-core/enrollment/enrollment.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto reply = dormiq::read_enroll_response(text);
  if (!reply) {
    FUZZ_CHECK(!reply.error().empty(), tavrin::fuzz::excerpt(text));
    return 0;
  }
  tavrin::fuzz::check_reads_back(dormiq::read_enroll_response, *reply, nlohmann::json{{"accepted", reply->accepted}, {"node_id", reply->node_id}}.dump());
  tavrin::fuzz::check_reads_back(dormiq::read_enroll_response, *reply, nlohmann::json::array({reply->node_id, reply->accepted}).dump());
  return 0;
}
