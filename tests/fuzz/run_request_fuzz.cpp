// The job agent's POST "/v1/run" body, any bytes. A request that reads must be JSON, must come back unchanged from
// the sixteen-key view the runner works with, and that view must go through admission; a refusal carries its
// message. The content-type test of the route runs on the same bytes.

#include <nlohmann/json.hpp>

#include "dormiq-core/agent/admission.h"
#include "dormiq-core/agent/run_request.h"
#include "dormiq-core/agent_server/agent_routes.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  (void)dormiq::is_json_media_type(text);
  const auto request = dormiq::run_request_from_json(text);
  if (!request) {
    FUZZ_CHECK(!request.error().message.empty(), tavrin::fuzz::excerpt(text));
    const auto reply = dormiq::run_request_refusal(request.error());
    FUZZ_CHECK(reply.status == 400 || reply.status == 422, tavrin::fuzz::excerpt(text));
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(text), tavrin::fuzz::excerpt(text));

  const nlohmann::json view = dormiq::run_request_to_json(*request);
  FUZZ_CHECK(view.is_object() && view.size() == 16, tavrin::fuzz::excerpt(view.dump()));
  const std::string written = view.dump();
  const auto again = dormiq::run_request_from_json(written);
  FUZZ_CHECK(again.has_value(), tavrin::fuzz::excerpt(written) + " " + again.error().message);
  FUZZ_CHECK(*again == *request, tavrin::fuzz::excerpt(written));

  for (const char* kind : {"self_device", "customer", "demo", "guest"}) {
    const dormiq::TrustDomain node{kind, "owner-1", "customer-1", ""};
    (void)dormiq::admit_job(node, view);
  }
  return 0;
}
