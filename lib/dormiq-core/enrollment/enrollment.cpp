/*
 * Builds the JSON bodies a node sends the scheduler to enroll and to report heartbeats, sends them
 * through the given HTTP client, and reads the enrollment reply. Enrollment runs
 * build_enroll_request, then enroll_request_to_text, then one POST whose reply goes through
 * read_enroll_response. A heartbeat signs "node_id:timestamp:status" with the node's seed in
 * sign_heartbeat and posts heartbeat_body. Both paths check the scheduler base before sending and
 * set kSchedulerReplyLimit as the request's body limit. The remaining helpers pick a display name
 * from the hostname program, word agent bind errors and build the self-device trust domain.
 */
#include "dormiq-core/enrollment/enrollment.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "common/json_write.h"
#include "common/text.h"
#include "common/time.h"
#include "dormiq-core/agent/http_target.h"
#include "dormiq-core/quarn/registration.h"
#include "dormiq-core/quarn/strict_value.h"
#include "platform/program_search.h"

namespace dormiq {
namespace {
// Heartbeat and enrollment replies are small records.
constexpr size_t kSchedulerReplyLimit = 1024 * 1024;
}  // namespace

using nlohmann::json;

namespace {
// The array form read below takes its members by position in this same order: node_id first,
// accepted second.
constexpr std::array<std::string_view, 2> kEnrollResponseNames = {"node_id", "accepted"};
constexpr RecordShape kEnrollResponseShape{kEnrollResponseNames};
}  // namespace

// Copies the profile's fields in the order NodeCapabilities declares them; only the models span is
// turned into a new vector.
NodeCapabilities build_node_capabilities(const tavrin::HardwareProfile& profile, std::span<const std::string> models) {
  return {profile.os,         profile.cpu_cores, profile.ram_gb, profile.gpus, {models.begin(), models.end()},
          profile.bench_score};
}

// Appends rather than replaces, so the capabilities can be written in the middle of a larger body
// such as the enrollment request. Strings go through append_json_string for escaping, and integers
// are formatted directly.
void node_capabilities_to_text(const NodeCapabilities& c, std::string& out) {
  out += "{\"os\":";
  tavrin::append_json_string(out, c.os);
  out += fmt::format(",\"cpu_cores\":{},\"ram_gb\":{},\"gpus\":[", c.cpu_cores, c.ram_gb);
  for (size_t i = 0; i < c.gpus.size(); ++i) {
    // A comma goes before every element but the first, so an empty list gives [] and two GPUs give
    // [{...},{...}].
    if (i) out += ',';
    out += "{\"name\":";
    tavrin::append_json_string(out, c.gpus[i].name);
    // In the format string, {} takes vram_gb and the }} that follows is fmt's escape for the
    // literal brace closing this GPU object.
    out += fmt::format(",\"vram_gb\":{}}}", c.gpus[i].vram_gb);
  }
  out += "],\"models\":[";
  for (size_t i = 0; i < c.models.size(); ++i) {
    if (i) out += ',';
    tavrin::append_json_string(out, c.models[i]);
  }
  out += ']';
  // An absent score leaves the key out entirely instead of writing it as null.
  if (c.bench_score) {
    out += ",\"bench_score\":";
    tavrin::append_json_double(out, *c.bench_score);
  }
  out += '}';
}

// Keys are written in a fixed order, and the closing }} in the last format string ends the
// top-level object. Both ports go out as bare integers.
std::string enroll_request_to_text(const EnrollRequest& r) {
  std::string out = "{\"token\":";
  tavrin::append_json_string(out, r.token);
  out += ",\"node_name\":";
  tavrin::append_json_string(out, r.node_name);
  out += ",\"box_pub\":";
  tavrin::append_json_string(out, r.box_pub);
  out += ",\"sign_pub\":";
  tavrin::append_json_string(out, r.sign_pub);
  out += ",\"capabilities\":";
  node_capabilities_to_text(r.capabilities, out);
  out += ",\"host\":";
  tavrin::append_json_string(out, r.host);
  out += fmt::format(",\"agent_port\":{},\"ollama_port\":{}}}", r.agent_port, r.ollama_port);
  return out;
}

// Accepts an object whose node_id and accepted members are looked up by name, or a two-element
// array read by position. A ReadError raised by any check is caught at the end, and its message
// becomes the returned error.
std::expected<EnrollResponse, std::string> read_enroll_response(std::string_view body) {
  try {
    const json value = parse_refusing_repeats(body, kEnrollResponseShape);
    EnrollResponse r;
    const json* id = nullptr;
    const json* accepted = nullptr;
    if (value.is_array()) {
      // Short and long arrays get different messages, so ["id"] and ["id", true, 1] are told
      // apart.
      if (value.size() < 2)
        throw ReadError{fmt::format("invalid length {}, expected struct EnrollResponse with 2 elements", value.size())};
      if (value.size() > 2) throw ReadError{"trailing elements in struct EnrollResponse"};
      id = &value[0];
      accepted = &value[1];
    } else if (value.is_object()) {
      if (auto it = value.find("node_id"); it != value.end()) id = &*it;
      if (auto it = value.find("accepted"); it != value.end()) accepted = &*it;
      if (!id) throw ReadError{"missing field `node_id`"};
      if (!accepted) throw ReadError{"missing field `accepted`"};
    } else {
      throw_wrong_type(value, "struct EnrollResponse");
    }
    // Types are checked only after the shape is settled, the same way for both forms:
    // {"node_id":5,"accepted":true} fails here on node_id.
    if (!id->is_string()) throw_wrong_type(*id, "a string");
    if (!accepted->is_boolean()) throw_wrong_type(*accepted, "a boolean");
    r.node_id = id->get<std::string>();
    r.accepted = accepted->get<bool>();
    return r;
  } catch (const ReadError& e) {
    return std::unexpected(e.message);
  }
}

std::expected<std::array<uint8_t, 64>, SealError> sign_heartbeat(std::string_view node_id, std::string_view timestamp,
                                                                 std::string_view status,
                                                                 std::span<const uint8_t> secret) {
  // For node n1 at timestamp T with status ready, the signed bytes are "n1:T:ready".
  const std::string message = fmt::format("{}:{}:{}", node_id, timestamp, status);
  // The length check runs before any libsodium call, so a secret of the wrong size returns
  // InvalidKeyLength without touching the library.
  if (secret.size() != crypto_sign_SEEDBYTES) return std::unexpected(SealError::InvalidKeyLength);
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The full secret key is expanded from the 32-byte seed on every call and lives only for the
  // duration of this call.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  const int rc = crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size(), sk.data());
  // The expanded key is zeroed before the result is checked, so it is wiped on the abort path as
  // well as on success.
  sodium_memzero(sk.data(), sk.size());
  if (rc != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return signature;
}

std::string heartbeat_body(std::string_view signature_b64, std::string_view status, std::string_view timestamp) {
  std::string out = "{\"signature_b64\":";
  tavrin::append_json_string(out, signature_b64);
  out += ",\"status\":";
  tavrin::append_json_string(out, status);
  out += ",\"timestamp\":";
  tavrin::append_json_string(out, timestamp);
  out += '}';
  return out;
}

std::expected<void, std::string> send_heartbeat(const tavrin::http::HttpClient& client, const tavrin::Clock& clock,
                                                std::string_view base, std::string_view node_id,
                                                std::string_view status, std::span<const uint8_t> secret) {
  // The timestamp is formatted once and used in both the signed message and the body, so the two
  // always match.
  const std::string timestamp = tavrin::format_rfc3339_millis(clock.unix_ms());
  // Signing comes first, so a bad secret fails before the base is checked or anything is sent.
  auto signature = sign_heartbeat(node_id, timestamp, status, secret);
  if (!signature) return std::unexpected(std::string(seal_error_text(signature.error())));
  if (auto allowed = check_service_base(base); !allowed) return std::unexpected(allowed.error());
  // The node id is percent-encoded as a single path segment, so characters such as / in it cannot
  // change the path.
  const std::string url = join_base_path(base, "/v1/nodes/") + percent_encode_segment(node_id) + "/heartbeat";
  auto request = tavrin::http::post_json(url, heartbeat_body(encode_base64_padded(*signature), status, timestamp),
                                         kHeartbeatTimeout);
  request.body_limit = kSchedulerReplyLimit;
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  // A response with any non-success status becomes an error naming that status, and its body is
  // not looked at.
  if (!tavrin::http::is_success(response->status))
    return std::unexpected("heartbeat status " + tavrin::http::status_text(response->status));
  return {};
}

std::expected<void, std::string> send_draining_heartbeat(const tavrin::http::HttpClient& client,
                                                         const tavrin::Clock& clock, std::string_view base,
                                                         std::string_view node_id, std::span<const uint8_t> secret) {
  // The same signed heartbeat, with the status fixed to "draining".
  return send_heartbeat(client, clock, base, node_id, "draining", secret);
}

// Both the keys and profile pointers are dereferenced without a check, so they must be set. Public
// keys go out as padded base64, and model_server_port becomes the request's ollama_port.
EnrollRequest build_enroll_request(const EnrollInput& in) {
  return {std::string(in.enroll_token),
          std::string(in.node_name),
          encode_base64_padded(in.keys->box_public),
          encode_base64_padded(in.keys->sign_public),
          build_node_capabilities(*in.profile, in.models),
          std::string(in.host),
          in.agent_port,
          in.model_server_port};
}

// A refused base or a transport error is Failed with its text. A 403 is Rejected, and any other
// non-success status is Failed naming it. An undecodable body is Failed with the fixed decode text
// rather than the parser's message. accepted=false is Rejected, and otherwise the outcome is
// Accepted with the returned node id.
EnrollOutcome enroll_node(const tavrin::http::HttpClient& client, const EnrollInput& input) {
  using K = EnrollOutcome::Kind;
  if (auto allowed = check_service_base(input.scheduler_base); !allowed) return {K::Failed, {}, allowed.error()};
  const std::string body = enroll_request_to_text(build_enroll_request(input));
  tavrin::http::Request request =
      tavrin::http::post_json(join_base_path(input.scheduler_base, "/v1/nodes/enroll"), body, kEnrollTimeout);
  request.body_limit = kSchedulerReplyLimit;
  auto response = client.send(request);
  if (!response) return {K::Failed, {}, response.error()};
  // 403 is tested before the general success check, so a refusal by the scheduler is reported as
  // Rejected rather than Failed.
  if (response->status == 403) return {K::Rejected, {}, {}};
  if (!tavrin::http::is_success(response->status))
    return {K::Failed, {}, "status " + tavrin::http::status_text(response->status)};
  auto decoded = read_enroll_response(response->body);
  if (!decoded) return {K::Failed, {}, std::string(tavrin::http::kDecodeErrorText)};
  if (!decoded->accepted) return {K::Rejected, {}, {}};
  return {K::Accepted, decoded->node_id, {}};
}

// Falls back to "dormiq-node" when the output is absent, is not valid UTF-8, or is only white
// space. Otherwise it returns the output trimmed, so "box1\n" gives "box1".
std::string node_name_from_output(const std::optional<std::string>& output) {
  if (!output || !tavrin::is_valid_utf8(*output)) return "dormiq-node";
  const std::string_view trimmed = tavrin::trim_unicode_whitespace(*output);
  if (trimmed.empty()) return "dormiq-node";
  return std::string(trimmed);
}

std::string default_node_name(tavrin::platform::ToolRunner& tools, std::chrono::milliseconds timeout) {
  std::optional<std::string> output;
  // The runner takes absolute paths only, so the search the system would make is made here.
  if (auto program = tavrin::platform::find_program_in_path("hostname")) {
    // The exit status is of no interest; output cut at the runner's cap is not a name.
    if (auto ran = tools.run(program->string(), {}, timeout); ran && !ran->cut_short)
      output = std::move(ran->stdout_bytes);
  }
  return node_name_from_output(output);
}

std::string default_node_name() { return default_node_name(tavrin::platform::system_tool_runner()); }

// Only address-in-use gets the fixed sentence, which names kAgentPort. Every other error is shown
// as its message plus its numeric value.
std::string agent_bind_error_text(const std::error_code& error) {
  if (error == std::errc::address_in_use)
    return fmt::format("port {} is in use — is the standalone Dormiq app running? Close it and retry", kAgentPort);
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The label is derived from the same three values that fill the fields before it, so it stays
// consistent with them.
TrustDomain self_device_trust_domain(std::string_view owner_id) {
  return {"self_device", std::string(owner_id), "", trust_domain_label("self_device", owner_id, "")};
}

}  // namespace dormiq
