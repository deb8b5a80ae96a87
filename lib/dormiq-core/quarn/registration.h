#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "dormiq-core/keys/node_keys.h"
#include "state/hardware_profile.h"

namespace dormiq {

// The product configuration nested in a registration answer. Read and validated, then dropped.
struct QuarnProductConfig {
  std::string scheduler_url;
  std::vector<std::string> recommended_models;
  int64_t check_in_interval_seconds = 0;
  bool operator==(const QuarnProductConfig&) const = default;
};

// The control plane's answer to a node registration. The join flow reads scheduler_url and enroll_token only.
struct RegisterResponse {
  std::string node_id;
  std::string enroll_token;
  std::string enroll_token_id;
  std::string enroll_token_expires_at;
  std::string policy_token;
  std::string policy_expires_at;
  std::string policy_public_key;
  std::string scheduler_url;
  QuarnProductConfig config;
  bool dev_auth = false;
  std::optional<std::string> dev_auth_note;
  bool operator==(const RegisterResponse&) const = default;
};

// The whole body of a 2xx answer; an object or an array of the eleven fields, nothing but white space after it.
// A failure carries the JSON reader's message.
[[nodiscard]] std::expected<RegisterResponse, std::string> read_register_response(std::string_view body);

struct RegistrationError {
  enum class Kind { Http, Rejected };
  Kind kind = Kind::Http;
  std::string text;
  // "http: {}" or "registration rejected: {}".
  [[nodiscard]] std::string display() const;
  bool operator==(const RegistrationError&) const = default;
};

// The hardware profile's JSON value with "box_public_key" added (replacing one already there).
[[nodiscard]] nlohmann::json registration_profile_value(const tavrin::HardwareProfile& profile,
                                                        std::string_view box_public_key);

// The registration body, members in byte order of their names; the "hardware_profile" text is the very canonical
// text that was signed after the identity token.
[[nodiscard]] std::string build_register_body(std::string_view product, std::string_view identity_token,
                                              std::string_view box_public_key, const SigningKey& signing_key,
                                              const tavrin::HardwareProfile& profile);

// Every trailing "/" removed from `base`, then `path` appended.
[[nodiscard]] std::string join_base_path(std::string_view base, std::string_view path);

// Remote services are reached over https only; plain http is accepted for loopback hosts (local stand-ins).
// The error names the refused base. An empty base passes: the HTTP client refuses the bare path itself.
[[nodiscard]] std::expected<void, std::string> check_service_base(std::string_view base);

inline constexpr std::chrono::seconds kRegisterTimeout{30};

// One signed POST of "/v1/nodes/register" under `base`. Changes nothing outside itself.
[[nodiscard]] std::expected<RegisterResponse, RegistrationError> register_node(
    const tavrin::http::HttpClient& client, std::string_view base, std::string_view product,
    std::string_view identity_token, std::string_view box_public_key, const SigningKey& signing_key,
    const tavrin::HardwareProfile& profile);

// The test on a failed first registration: the lower-cased text holds "401", "unauthorized", "expired" or
// "inactive".
[[nodiscard]] bool marks_rejected_identity(std::string_view error_text);

}  // namespace dormiq
