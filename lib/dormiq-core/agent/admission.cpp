/*
 * Decides whether a node may run a job, reading each request field at the top level of the JSON
 * first and then in its "caps" object. RequestView does those lookups, demo_model_test checks the
 * caps model against two fixed lists, and admit_job runs the checks in a fixed order and returns
 * the first denial, or nothing when admitted. The label helpers build the strings that the allowed
 * set is matched against.
 */
#include "dormiq-core/agent/admission.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace dormiq {
namespace {

// Any name containing one of these, such as "llama3:70b", is refused before the exact list is
// consulted.
constexpr std::array<std::string_view, 6> kFrontierMarkers = {"70b", "32b", "405b", "gpt-4", "claude", "frontier"};
constexpr std::array<std::string_view, 8> kDemoModels = {"mistral",     "llama3.2",    "phi3:mini",    "gemma2:2b",
                                                         "llama3.2:1b", "llama3.2:3b", "qwen2.5:0.5b", "qwen2.5:1.5b"};

// A member of an object, or nothing when the value is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const auto* found = member(value, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

class RequestView {
 public:
  // Without a "caps" member, caps_ points at a shared null value, so every caps lookup finds
  // nothing.
  explicit RequestView(const nlohmann::json& request) : request_(request) {
    static const nlohmann::json kNull;
    const auto* caps = member(request, "caps");
    caps_ = caps ? caps : &kNull;
  }

  // A top-level string wins even when empty, while a top-level value of another type falls through
  // to caps.
  std::string text(std::string_view key) const {
    if (const auto* s = string_member(request_, key)) return *s;
    if (const auto* s = string_member(*caps_, key)) return *s;
    return {};
  }

  // Unlike text, an empty top-level string does not hide a non-empty one in caps.
  bool named(std::string_view key) const {
    const auto* top = string_member(request_, key);
    if (top && !top->empty()) return true;
    const auto* inner = string_member(*caps_, key);
    return inner && !inner->empty();
  }

  std::string caller_owner() const {
    std::string owner = text("caller_owner_id");
    if (!owner.empty()) return owner;
    // The caller_id fallback is read only at the top level.
    if (const auto* caller = string_member(request_, "caller_id")) return *caller;
    return {};
  }

  // The ordered, duplicate-free set of allowed labels, or the caller owner's own domains.
  std::vector<std::string> allowed_set() const {
    // A top-level key of any type hides the caps one. A chosen value that is not a non-empty array
    // falls back to the owner's domains, while an array holding no strings gives an empty set that
    // matches no label.
    const nlohmann::json* allowed = member(request_, "allowed_trust_domains");
    if (!allowed) allowed = member(*caps_, "allowed_trust_domains");
    if (allowed && allowed->is_array() && !allowed->empty()) {
      std::vector<std::string> labels;
      for (const auto& element : *allowed) {
        if (!element.is_string()) continue;
        const auto& label = element.get_ref<const std::string&>();
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
      }
      return labels;
    }
    return owner_trust_domains(caller_owner());
  }

  std::string caps_model() const {
    const auto* model = string_member(*caps_, "model");
    return model ? *model : std::string();
  }

 private:
  const nlohmann::json& request_;
  const nlohmann::json* caps_;
};

std::optional<AdmissionDenial> demo_model_test(const RequestView& view) {
  // Only the caps model counts, and an empty or unlisted name is refused too.
  const std::string model = tavrin::unicode_lower(tavrin::trim_unicode_whitespace(view.caps_model()));
  if (model.empty()) return AdmissionDenial::demo_model_not_allowlisted;
  for (auto marker : kFrontierMarkers)
    if (model.find(marker) != std::string::npos) return AdmissionDenial::demo_model_not_allowlisted;
  if (std::find(kDemoModels.begin(), kDemoModels.end(), model) != kDemoModels.end()) return std::nullopt;
  return AdmissionDenial::demo_model_not_allowlisted;
}

bool contains(const std::vector<std::string>& set, std::string_view label) {
  return std::find(set.begin(), set.end(), label) != set.end();
}

}  // namespace

std::string_view admission_denial_code(AdmissionDenial denial) {
  switch (denial) {
    case AdmissionDenial::trust_domain_denied:
      return "trust_domain_denied";
    case AdmissionDenial::guest_stranger_denied:
      return "guest_stranger_denied";
    case AdmissionDenial::guest_not_permitted:
      return "guest_not_permitted";
    case AdmissionDenial::demo_node_required:
      return "demo_node_required";
    case AdmissionDenial::production_node_required:
      return "production_node_required";
    case AdmissionDenial::demo_model_not_allowlisted:
      return "demo_model_not_allowlisted";
  }
  return "trust_domain_denied";
}

std::string normalize_caller_kind(std::string_view kind) {
  std::string lowered = tavrin::unicode_lower(tavrin::trim_unicode_whitespace(kind));
  if (lowered == "self") return "self_device";
  if (lowered == "public") return "guest";
  return lowered;
}

std::string trust_domain_label(std::string_view kind, std::string_view owner_id, std::string_view customer_id) {
  const std::string normal = normalize_caller_kind(kind);
  auto with = [](std::string_view base, std::string_view id) {
    return id.empty() ? std::string(base) : std::string(base) + ":" + std::string(id);
  };
  // Unknown kinds become GUEST, and an empty id leaves the bare name; for example, (" self ",
  // "n1", "") gives "SELF_DEVICE:n1".
  if (normal == "demo") return "DEMO";
  if (normal == "customer") return with("CUSTOMER", customer_id);
  if (normal == "household") return with("HOUSEHOLD", owner_id);
  if (normal == "self_device") return with("SELF_DEVICE", owner_id);
  if (normal == "zelt_owned") return "ZELT_OWNED";
  return "GUEST";
}

std::vector<std::string> owner_trust_domains(std::string_view owner_id) {
  if (owner_id.empty()) return {"SELF_DEVICE", "HOUSEHOLD"};
  return {"SELF_DEVICE:" + std::string(owner_id), "HOUSEHOLD:" + std::string(owner_id)};
}

std::optional<AdmissionDenial> admit_job(const TrustDomain& node, const nlohmann::json& request) {
  const RequestView view(request);
  // The job is a demo job only when both product_id and customer_id lower-case to "demo".
  const bool job_is_demo = tavrin::unicode_lower(view.text("product_id")) == "demo" &&
                           tavrin::unicode_lower(view.text("customer_id")) == "demo";

  // An explicit DEMO label marks a demo node whatever its kind.
  if (node.label == "DEMO") {
    if (!job_is_demo) return AdmissionDenial::production_node_required;
    return demo_model_test(view);
  }

  const bool node_is_demo = normalize_caller_kind(node.kind) == "demo";
  // Past this check, the node kind and the job agree on being demo; a mismatch names the kind of
  // node the job needed.
  if (node_is_demo != job_is_demo)
    return job_is_demo ? AdmissionDenial::demo_node_required : AdmissionDenial::production_node_required;

  const std::string label =
      node.label.empty() ? trust_domain_label(node.kind, node.owner_id, node.customer_id) : node.label;
  if (job_is_demo) {
    if (label == "DEMO") return demo_model_test(view);
    return AdmissionDenial::trust_domain_denied;
  }

  // A production job naming neither a customer nor a product is admitted with no trust-domain
  // check.
  if (!view.named("customer_id") && !view.named("product_id")) return std::nullopt;

  // Example: node kind "household", owner "n1" and an empty label give "HOUSEHOLD:n1". With
  // customer_id "c7", caller_owner_id "n1" and no allowed list, the set is {"SELF_DEVICE:n1",
  // "HOUSEHOLD:n1"}, so the job is admitted.
  const std::vector<std::string> allowed = view.allowed_set();
  if (!contains(allowed, label)) return AdmissionDenial::trust_domain_denied;

  // Guest nodes also need a known caller owner to match a known node owner, and they need GUEST
  // named in the allowed set even when the node's label already matched.
  if (normalize_caller_kind(node.kind) == "guest") {
    const std::string owner = view.caller_owner();
    if (!owner.empty() && !node.owner_id.empty() && owner != node.owner_id)
      return AdmissionDenial::guest_stranger_denied;
    if (!contains(allowed, "GUEST")) return AdmissionDenial::guest_not_permitted;
  }
  return std::nullopt;
}

}  // namespace dormiq
