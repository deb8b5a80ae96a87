#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dormiq {

// One trust domain: the node's own, or one that a job allows. An empty label is computed from the other three.
struct TrustDomain {
  std::string kind;
  std::string owner_id;
  std::string customer_id;
  std::string label;
  bool operator==(const TrustDomain&) const = default;
};

enum class AdmissionDenial {
  trust_domain_denied,
  guest_stranger_denied,
  guest_not_permitted,
  demo_node_required,
  production_node_required,
  demo_model_not_allowlisted,
};

// The denial's code, which is also its text.
std::string_view admission_denial_code(AdmissionDenial denial);

// Trimmed (Unicode white space) and lower-cased; "self" reads as "self_device" and "public" as "guest".
std::string normalize_caller_kind(std::string_view kind);

// "DEMO", "CUSTOMER[:customer]", "HOUSEHOLD[:owner]", "SELF_DEVICE[:owner]", "ZELT_OWNED" or "GUEST".
std::string trust_domain_label(std::string_view kind, std::string_view owner_id, std::string_view customer_id);

// {"SELF_DEVICE:owner", "HOUSEHOLD:owner"}, or the bare labels when the owner is empty.
std::vector<std::string> owner_trust_domains(std::string_view owner_id);

// Decides from the plain part of a run request (its JSON view) whether this node may run the job.
// Nothing when admitted.
std::optional<AdmissionDenial> admit_job(const TrustDomain& node, const nlohmann::json& request);

}  // namespace dormiq
