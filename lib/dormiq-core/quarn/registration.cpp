/*
 * Registers a node with the control plane and reads its answer strictly. register_node checks the
 * base address, then builds a body whose signature covers the identity token followed by the
 * canonical profile text. It sends one POST with a 30-second limit and a 1 MiB reply cap. A 2xx
 * body goes through parse_refusing_repeats with kResponseShape. Fields then lets
 * read_register_response and read_config take a record as an object by name or an array by
 * position. Address, transport and decoding failures are Kind::Http; a non-2xx status is
 * Kind::Rejected carrying the reply text.
 */
#include "dormiq-core/quarn/registration.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "common/base64.h"
#include "common/json_write.h"
#include "common/text.h"
#include "dormiq-core/quarn/strict_value.h"
#include "dormiq-core/receipts/canonical_json.h"

namespace dormiq {
namespace {
// A registration reply is one small record.
constexpr size_t kRegisterReplyLimit = 1024 * 1024;
}  // namespace

namespace {

using nlohmann::json;

// Any non-string throws ReadError naming the type actually found, e.g. "invalid type: a number,
// expected a string".
std::string text_of(const json& value) {
  if (!value.is_string()) throw_wrong_type(value, "a string");
  return value.get<std::string>();
}

// The fields of a record from the object form (named) or the array form (by position).
class Fields {
 public:
  // The array form must match the names exactly. For the three config names, 2 elements gives
  // "invalid length 2, expected struct QuarnProductConfig with 3 elements", and 4 gives "trailing
  // elements in struct QuarnProductConfig".
  Fields(const json& value, std::span<const std::string_view> names, std::string_view record)
      : value_(value), names_(names), record_(record) {
    if (value.is_array()) {
      if (value.size() < names.size())
        throw ReadError{
            fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, names.size())};
      if (value.size() > names.size()) throw ReadError{fmt::format("trailing elements in {}", record)};
    } else if (!value.is_object()) {
      throw_wrong_type(value, record);
    }
  }
  // In the array form the constructor has already checked the length, so this never returns null
  // there. In the object form an absent key gives null, which the optional fields rely on.
  const json* get(size_t field) const {
    if (value_.is_array()) return &value_[field];
    auto it = value_.find(std::string(names_[field]));
    return it == value_.end() ? nullptr : &*it;
  }
  const json& required(size_t field) const {
    const json* v = get(field);
    if (!v) throw ReadError{fmt::format("missing field `{}`", names_[field])};
    return *v;
  }

 private:
  // Held by reference, so a Fields must not outlive the value, names or record text it was built
  // from.
  const json& value_;
  std::span<const std::string_view> names_;
  std::string_view record_;
};

constexpr std::array<std::string_view, 3> kConfigNames = {"scheduler_url", "recommended_models",
                                                          "check_in_interval_seconds"};
constexpr std::array<std::string_view, 11> kResponseNames = {
    "node_id",      "enroll_token",      "enroll_token_id",   "enroll_token_expires_at",
    "policy_token", "policy_expires_at", "policy_public_key", "scheduler_url",
    "config",       "dev_auth",          "dev_auth_note"};
constexpr RecordShape kConfigShape{kConfigNames};
// Index 8 is "config" in kResponseNames. Because of this entry, the nested config also refuses
// repeated keys and loses unknown ones, and the index must stay aligned with that name.
constexpr std::array<NestedRecord, 1> kResponseNested = {NestedRecord{8, &kConfigShape}};
constexpr RecordShape kResponseShape{kResponseNames, kResponseNested};

QuarnProductConfig read_config(const json& value) {
  Fields f(value, kConfigNames, "struct QuarnProductConfig");
  // Missing required fields are named in declaration order before any type is judged.
  f.required(0);
  // Field 1, recommended_models, may be absent and so is not checked here.
  f.required(2);
  QuarnProductConfig config;
  config.scheduler_url = text_of(f.required(0));
  if (const json* models = f.get(1)) {
    if (!models->is_array()) throw_wrong_type(*models, "a sequence");
    for (const json& m : *models) config.recommended_models.push_back(text_of(m));
  }
  const json& interval = f.required(2);
  // The first branch takes signed integers and the second takes unsigned ones up to INT64_MAX.
  // Anything else becomes "expected i64", e.g. 2^63, 30.0 or "30".
  if (interval.is_number_integer() && !interval.is_number_unsigned()) {
    config.check_in_interval_seconds = interval.get<int64_t>();
  } else if (interval.is_number_unsigned() && interval.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    config.check_in_interval_seconds = static_cast<int64_t>(interval.get<uint64_t>());
  } else {
    throw_wrong_type(interval, "i64");
  }
  return config;
}

// A dotted-quad literal in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view host) {
  int octets = 0;
  size_t pos = 0;
  // Using "<=" makes a trailing dot produce an empty last part, which fails. "127.1" yields only
  // two parts and fails. The three-digit limit keeps stoi from overflowing.
  while (pos <= host.size()) {
    size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++octets;
    pos = end + 1;
  }
  return octets == 4 && host.starts_with("127.");
}

}  // namespace

std::expected<RegisterResponse, std::string> read_register_response(std::string_view body) {
  try {
    const json value = parse_refusing_repeats(body, kResponseShape);
    Fields f(value, kResponseNames, "struct RegisterResponse");
    // Presence of fields 0 to 8 is checked before any type. So a body missing both node_id and
    // config reports node_id. Fields 9 and 10 are optional.
    for (size_t i = 0; i < 9; ++i) f.required(i);
    RegisterResponse r;
    // Pointer order matches indices 0 to 7 of kResponseNames.
    std::string* texts[] = {&r.node_id,      &r.enroll_token,      &r.enroll_token_id,   &r.enroll_token_expires_at,
                            &r.policy_token, &r.policy_expires_at, &r.policy_public_key, &r.scheduler_url};
    for (size_t i = 0; i < 8; ++i) *texts[i] = text_of(f.required(i));
    r.config = read_config(f.required(8));
    if (const json* dev = f.get(9)) {
      if (!dev->is_boolean()) throw_wrong_type(*dev, "a boolean");
      r.dev_auth = dev->get<bool>();
    }
    // A null dev_auth_note counts as absent.
    if (const json* note = f.get(10); note && !note->is_null()) r.dev_auth_note = text_of(*note);
    return r;
  } catch (const ReadError& e) {
    return std::unexpected(e.message);
  }
}

std::string RegistrationError::display() const {
  return (kind == Kind::Http ? "http: " : "registration rejected: ") + text;
}

json registration_profile_value(const tavrin::HardwareProfile& profile, std::string_view box_public_key) {
  json value = tavrin::hardware_profile_to_value(profile);
  // A profile value that is not an object gets no key. canonical_json_bytes then signs it as {}.
  if (value.is_object()) value["box_public_key"] = std::string(box_public_key);
  return value;
}

std::string build_register_body(std::string_view product, std::string_view identity_token,
                                std::string_view box_public_key, const SigningKey& signing_key,
                                const tavrin::HardwareProfile& profile) {
  const json profile_value = registration_profile_value(profile, box_public_key);
  const std::string signed_bytes = canonical_json_bytes(identity_token, profile_value);
  const auto signature = signing_key.sign(tavrin::as_bytes(signed_bytes));
  // signed_bytes is the token followed by the canonical profile. Cutting the token's length off
  // the front leaves exactly the profile bytes that were signed.
  const std::string_view profile_text = std::string_view(signed_bytes).substr(identity_token.size());
  // Spliced by hand so the profile bytes sent are exactly the bytes signed.
  std::string body = "{\"ed25519_public_key\":";
  tavrin::append_json_string(body, encode_base64_padded(signing_key.public_key()));
  body += ",\"hardware_profile\":";
  body += profile_text;
  body += ",\"identity_jwt\":";
  tavrin::append_json_string(body, identity_token);
  body += ",\"product\":";
  tavrin::append_json_string(body, product);
  body += ",\"signature\":";
  tavrin::append_json_string(body, encode_base64_padded(signature));
  body += "}";
  return body;
}

std::string join_base_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<void, std::string> check_service_base(std::string_view base) {
  if (base.starts_with("https://")) return {};
  if (base.starts_with("http://")) {
    std::string_view rest = base.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host keeps its brackets, e.g. "[::1]:8080" gives "[::1]". With no ']', find
    // gives npos and npos+1 is 0, so the host becomes empty and is refused.
    if (host.starts_with("[")) {
      host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    const std::string lower = tavrin::ascii_lower(host);
    // Matching is on the lower-cased host, so "LOCALHOST" passes. Any other http host, and any
    // other scheme, falls through to the refusal.
    if (lower == "localhost" || lower == "[::1]" || is_loopback_ipv4(lower)) return {};
  }
  return std::unexpected(fmt::format("refused service address (https required): {}", base));
}

std::expected<RegisterResponse, RegistrationError> register_node(const tavrin::http::HttpClient& client,
                                                                 std::string_view base, std::string_view product,
                                                                 std::string_view identity_token,
                                                                 std::string_view box_public_key,
                                                                 const SigningKey& signing_key,
                                                                 const tavrin::HardwareProfile& profile) {
  using K = RegistrationError::Kind;
  // A refused address fails as Kind::Http before anything is signed or sent.
  if (auto allowed = check_service_base(base); !allowed)
    return std::unexpected(RegistrationError{K::Http, allowed.error()});
  const std::string body = build_register_body(product, identity_token, box_public_key, signing_key, profile);
  auto request = tavrin::http::post_json(join_base_path(base, "/v1/nodes/register"), body, kRegisterTimeout);
  request.body_limit = kRegisterReplyLimit;
  auto response = client.send(request);
  if (!response) return std::unexpected(RegistrationError{K::Http, response.error()});
  // The body is decoded as lossy UTF-8 once and used both for the rejection message and for
  // parsing.
  const std::string text = tavrin::utf8_lossy(response->body);
  if (!tavrin::http::is_success(response->status))
    return std::unexpected(RegistrationError{
        K::Rejected, fmt::format("status {}: {}", tavrin::http::status_text(response->status), text)});
  auto decoded = read_register_response(text);
  // A 2xx reply that fails to decode is Kind::Http, not Rejected, so display shows "http: " with
  // the reader's message.
  if (!decoded) return std::unexpected(RegistrationError{K::Http, decoded.error()});
  return std::move(*decoded);
}

bool marks_rejected_identity(std::string_view error_text) {
  // This is a plain substring test. "HTTP 401 Unauthorized" matches on both "401" and
  // "unauthorized".
  const std::string lower = tavrin::unicode_lower(error_text);
  for (std::string_view marker : {"401", "unauthorized", "expired", "inactive"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace dormiq
