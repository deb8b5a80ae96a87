/*
 * Connects the agent's HTTP routes to the server and turns job results and failures into replies.
 * A pre-routing handler answers unknown paths and wrong methods before any body is read. The
 * health routes read the shared context under a shared lock, and the health snapshot too on
 * /v1/health. The run route checks the media type, reads the body up to `kMaxRunBody` and parses
 * it into a `RunRequest`. It then runs the job while counting it as in flight. Every JSON reply
 * body is written by the canonical JSON writer.
 */
#include "dormiq-core/agent_server/agent_routes.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/text.h"
#include "dormiq-core/receipts/canonical_json.h"

namespace dormiq {
namespace {

using nlohmann::json;

AgentReply json_reply(int status, const json& value) {
  return {status, std::string(kJsonContentType), write_canonical_value(value)};
}

AgentReply text_reply(int status, std::string text) { return {status, std::string(kTextContentType), std::move(text)}; }

// The body is {"detail": text}, used for replies that carry no code.
AgentReply plain_error(int status, std::string_view detail) {
  json body = json::object();
  body["detail"] = std::string(detail);
  return json_reply(status, body);
}

// The body is {"detail": {"code": ..., "message": ...}}, so clients can branch on the code.
AgentReply coded_error(int status, std::string_view code, std::string message) {
  json detail = json::object();
  detail["code"] = std::string(code);
  detail["message"] = std::move(message);
  json body = json::object();
  body["detail"] = std::move(detail);
  return json_reply(status, body);
}

// A NaN or infinite number becomes null instead of a number JSON cannot hold.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// The characters a media type or subtype token may contain.
bool is_tchar(char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// Strips only spaces and tabs at both ends.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The route table: each path with the one method it answers.
struct Route {
  std::string_view path;
  std::string_view method;
};
constexpr std::array<Route, 3> kRoutes = {{{"/health", "GET"}, {"/v1/health", "GET"}, {"/v1/run", "POST"}}};

// Any Transfer-Encoding counts as a pending body; a Content-Length counts unless its text is
// exactly "0".
bool has_pending_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

void send(httplib::Response& response, const AgentReply& reply) {
  response.status = reply.status;
  response.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

// Only the node id is read under the lock, and the reply is built after the lock is released.
AgentReply handle_health(const AgentServerState& state) {
  std::string node_id;
  {
    std::shared_lock lock(state.context_mutex);
    node_id = state.context.node_id;
  }
  json body = json::object();
  body["status"] = "ok";
  body["node_id"] = std::move(node_id);
  return json_reply(200, body);
}

// Every field is read under one shared lock, so the reply shows a single consistent moment.
// "backend_ok" and "healthy" both come from the health flag.
AgentReply handle_v1_health(AgentServerState& state) {
  json body = json::object();
  {
    std::shared_lock lock(state.context_mutex);
    HealthSnapshot snapshot = health_snapshot(*state.stats);
    const bool healthy = state.context.health_flag->get();
    body["backend_ok"] = healthy;
    body["healthy"] = healthy;
    body["watchdog_state"] = healthy ? "ok" : "degraded";
    body["node_id"] = state.context.node_id;
    body["uptime_seconds"] = number_or_null(snapshot.uptime_seconds);
    body["models"] = std::move(snapshot.models);
    body["last_job_at"] = snapshot.last_job_at ? json(*snapshot.last_job_at) : json(nullptr);
    body["last_job_age_seconds"] =
        snapshot.last_job_age_seconds ? number_or_null(*snapshot.last_job_age_seconds) : json(nullptr);
    body["inflight_count"] = json_integer(snapshot.inflight_count);
    body["receipts_written"] = json_integer(snapshot.receipts_written);
  }
  return json_reply(200, body);
}

AgentReply job_error_reply(const JobError& error) {
  switch (error.kind) {
    case JobError::Kind::DecryptionFailed:
      return plain_error(400, "decryption failed");
    case JobError::Kind::NodeKilled:
      return plain_error(503, "node killed");
    // The code and the message are the same text from `job_error_text`.
    case JobError::Kind::OptionLimit: {
      const std::string text = job_error_text(error);
      return coded_error(422, text, text);
    }
    case JobError::Kind::ModelNotAllowlisted:
      return coded_error(403, "model_not_allowlisted", "model not allowlisted: " + error.detail);
    case JobError::Kind::TrustDenied:
      return coded_error(403, "trust_denied", error.detail);
    case JobError::Kind::SandboxBlocked:
      return coded_error(403, "sandbox_blocked", error.detail);
    case JobError::Kind::OllamaUnavailable:
      break;
  }
  // A failing model server reaches here through the break, which leaves the switch.
  return plain_error(500, "ollama unavailable");  // the underlying text stays on the node
}

// An unhealthy node is refused before the in-flight count is raised, so a refusal is never
// counted.
AgentReply handle_run(AgentServerState& state, const RunRequest& request) {
  AgentContext context = snapshot_context(state);
  if (!context.health_flag->get()) return plain_error(503, "node unhealthy");
  AgentStats& stats = *state.stats;
  {
    std::lock_guard lock(stats.inflight_mutex);
    ++stats.inflight_count;
  }
  // Lowered on every way out, a throwing job included, or the health reply would count it in flight for good.
  struct InflightRelease {
    AgentStats& stats;
    ~InflightRelease() {
      std::lock_guard lock(stats.inflight_mutex);
      // Clamped at zero, so the count never goes below it.
      stats.inflight_count = std::max(stats.inflight_count - 1, 0);
    }
  } release{stats};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(stats.last_start_mutex);
    stats.last_job_started = now;
  }
  // The allowlist is copied under its lock, so the job uses a fixed set even if another thread
  // replaces it during the run.
  ModelAllowlist allowlist;
  {
    std::lock_guard lock(state.allowlist_mutex);
    allowlist = state.allowlist;
  }
  auto result = run_job(context, stats, request, state.executor.get(), &allowlist);
  if (!result) return job_error_reply(result.error());
  return json_reply(200, build_run_response(*result));
}

// Example: "Application/Problem+JSON; charset=utf-8" is accepted, while "text/json" and
// "application/json x" are not. Parameters after ';' are not checked.
bool is_json_media_type(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Any control byte other than tab, and any byte 0x7F or above, makes the header unacceptable.
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7F))) return false;
  }
  value = trim_ows(value);
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view type = value.substr(0, slash);
  std::string_view rest = value.substr(slash + 1);
  size_t end = 0;
  while (end < rest.size() && is_tchar(rest[end])) ++end;
  const std::string_view subtype = rest.substr(0, end);
  if (subtype.empty() || !std::all_of(type.begin(), type.end(), is_tchar)) return false;
  rest = trim_ows(rest.substr(end));
  if (!rest.empty() && rest.front() != ';') return false;
  const std::string type_lower = tavrin::ascii_lower(type);
  const std::string subtype_lower = tavrin::ascii_lower(subtype);
  // The type and subtype are compared case-insensitively, after their characters have been
  // checked.
  if (type_lower != "application") return false;
  if (subtype_lower == "json") return true;
  const size_t plus = subtype_lower.rfind('+');
  // A structured suffix such as "vnd.api+json" is accepted too.
  return plus != std::string::npos && subtype_lower.substr(plus + 1) == "json";
}

AgentReply unsupported_media_type_reply() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}

AgentReply body_too_long_reply() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

AgentReply body_unreadable_reply() {
  return text_reply(400, "Failed to buffer the request body: error reading a body from connection");
}

// A syntax failure is answered with 400 and a data failure with 422, each followed by the reader's
// message.
AgentReply run_request_refusal(const tavrin::strict_json::ReadFailure& failure) {
  if (failure.kind == tavrin::strict_json::FailureClass::syntax)
    return text_reply(400, "Failed to parse the request body as JSON: " + failure.message);
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + failure.message);
}

void agent_router(httplib::Server& server, std::shared_ptr<AgentServerState> state) {
  // Unknown paths and wrong methods are answered before any body is read. The body stays unread, so the
  // connection is not reused for another request.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    // The path is compared exactly, so "/health/" is not the same route as "/health".
    const auto route =
        std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.path == request.path; });
    int status = 0;
    if (route == kRoutes.end()) {
      status = 404;
    } else if (request.method != route->method && !(route->method == "GET" && request.method == "HEAD")) {
      status = 405;
      // The Allow header lists the methods the path does answer.
      response.set_header("Allow", route->method == "GET" ? "GET,HEAD" : std::string(route->method));
    } else {
      // Unhandled passes the request on to the handlers registered below.
      return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = status;
    // Closing the connection keeps an unread body from being parsed as the next request.
    if (has_pending_body(request)) response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/health",
             [state](const httplib::Request&, httplib::Response& response) { send(response, handle_health(*state)); });
  server.Get("/v1/health", [state](const httplib::Request&, httplib::Response& response) {
    send(response, handle_v1_health(*state));
  });
  server.Post("/v1/run", [state](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& content_reader) {
    // The media type is checked before the body is read, so a wrong type is answered with 415 and
    // the body is never buffered.
    if (!request.has_header("Content-Type") || !is_json_media_type(request.get_header_value("Content-Type"))) {
      if (has_pending_body(request)) response.set_header("Connection", "close");
      send(response, unsupported_media_type_reply());
      return;
    }
    std::string body;
    bool too_long = false;
    const bool read = content_reader([&](const char* data, size_t length) {
      // The check is written as a subtraction because `body.size()` never exceeds `kMaxRunBody`.
      // This keeps the sum from overflowing. Returning false stops the reading.
      if (length > kMaxRunBody - body.size()) {
        too_long = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    // A declared length over the limit is refused by the server itself (413) after it drained the body.
    if (too_long || response.status == 413) {
      response.set_header("Connection", "close");
      send(response, body_too_long_reply());
      return;
    }
    // A read failure that is not about length is answered with 400, and the connection is closed.
    if (!read) {
      response.set_header("Connection", "close");
      send(response, body_unreadable_reply());
      return;
    }
    // Only a body that was fully read and fits under the limit reaches the parser.
    auto run_request = run_request_from_json(body);
    if (!run_request) {
      send(response, run_request_refusal(run_request.error()));
      return;
    }
    send(response, handle_run(*state, *run_request));
  });
}

}  // namespace dormiq
