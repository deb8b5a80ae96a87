#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "dormiq-core/agent/agent_state.h"
#include "dormiq-core/agent/job_runner.h"
#include "dormiq-core/agent/run_request.h"

namespace httplib {
class Server;
}

namespace dormiq {

// One reply of the agent's routes.
struct AgentReply {
  int status = 200;
  std::string content_type;
  std::string body;
  bool operator==(const AgentReply&) const = default;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// Largest run body read; one byte more is refused.
inline constexpr size_t kMaxRunBody = 2 * 1024 * 1024;

// GET "/health": {"node_id":…,"status":"ok"}, whatever the health flag says.
AgentReply handle_health(const AgentServerState& state);
// GET "/v1/health": the ten members, the three flag-derived ones from one reading of the flag.
AgentReply handle_v1_health(AgentServerState& state);
// POST "/v1/run" once its body has been read: the health gate, the in-flight count, the job and its reply.
AgentReply handle_run(AgentServerState& state, const RunRequest& request);
// The status and body of a failed job.
AgentReply job_error_reply(const JobError& error);

// "application/json" or "application/<anything>+json", parameters allowed; the type and subtype compare without
// regard to case. A value with bytes outside visible ASCII (tab allowed) is not a media type.
bool is_json_media_type(std::string_view content_type);

// The body refusals before the handler runs, in the order they are checked.
AgentReply unsupported_media_type_reply();  // 415
AgentReply body_too_long_reply();           // 413
AgentReply body_unreadable_reply();         // 400
// 400 for text that is not JSON, 422 for JSON that is not a run request.
AgentReply run_request_refusal(const tavrin::strict_json::ReadFailure& failure);

// Installs the three routes on `server`, each handler sharing `state`. Any other path is 404 and a listed path
// asked with another method 405; a GET route answers HEAD without a body. The run route checks the content type
// before it reads the body, and reads at most `kMaxRunBody` bytes, chunked bodies included.
void agent_router(httplib::Server& server, std::shared_ptr<AgentServerState> state);

}  // namespace dormiq
