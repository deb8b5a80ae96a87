/*
 * Table-driven tests of the admission rules. trust_domain_label and normalize_caller_kind turn a
 * caller kind and an owner or customer id into a label, and owner_trust_domains lists an owner's
 * labels. admit_job decides, from a node's TrustDomain and a run request's JSON, whether to admit
 * the job or which AdmissionDenial to give. admission_denial_code is checked to return each
 * enumerator's name.
 */
#include "dormiq-core/agent/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dormiq {
namespace {

using nlohmann::json;
using D = AdmissionDenial;

// Kinds are trimmed and case-folded, but owner and customer ids are appended exactly as given. An
// empty id leaves the bare kind label, and any kind not recognised falls to GUEST.
TEST(TrustDomainLabel, KindsAndOwners) {
  struct Case {
    std::string kind, owner, customer, label;
  };
  const std::vector<Case> cases = {
      {"demo", "o", "c", "DEMO"},
      {" Demo ", "", "", "DEMO"},
      {"customer", "o", "c", "CUSTOMER:c"},
      {"customer", "o", "", "CUSTOMER"},
      {"household", "o", "c", "HOUSEHOLD:o"},
      {"household", "", "c", "HOUSEHOLD"},
      {"self", "u1", "", "SELF_DEVICE:u1"},
      {"SELF_DEVICE", "", "", "SELF_DEVICE"},
      {"zelt_owned", "o", "c", "ZELT_OWNED"},
      {"public", "o", "c", "GUEST"},
      {"guest", "o", "c", "GUEST"},
      {"", "o", "c", "GUEST"},
      {"anything", "o", "c", "GUEST"},
      {"self", " u1 ", "", "SELF_DEVICE: u1 "},  // identifiers go in unchanged
  };
  // Several cases share a kind, so the trace alone may not single out the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(trust_domain_label(c.kind, c.owner, c.customer), c.label);
  }
  EXPECT_EQ(normalize_caller_kind("\xE3\x80\x80Self\t"), "self_device");
  // Both the kind's blank and its case are dropped before "public" maps to guest; an unknown kind
  // only has its case folded.
  EXPECT_EQ(normalize_caller_kind(" PUBLIC"), "guest");
  EXPECT_EQ(normalize_caller_kind("Other"), "other");
  // An owner's domains are its SELF_DEVICE and HOUSEHOLD labels, in that order; an empty owner
  // gives the bare labels.
  EXPECT_EQ(owner_trust_domains("u"), (std::vector<std::string>{"SELF_DEVICE:u", "HOUSEHOLD:u"}));
  EXPECT_EQ(owner_trust_domains(""), (std::vector<std::string>{"SELF_DEVICE", "HOUSEHOLD"}));
}

// One admit_job case; expected is absent when the job should be admitted.
struct Row {
  std::string name;
  TrustDomain node;
  std::string request;  // the run request's JSON view (only the keys that matter)
  std::optional<AdmissionDenial> expected;
};

TEST(AdmitJob, Decisions) {
  // demo_label has the kind self_device but the label DEMO, and the rows below admit demo jobs on
  // it, so an explicit label outweighs the kind. demo_kind has an empty label and a padded kind,
  // so there the kind decides.
  const TrustDomain demo_label{"self_device", "u1", "", "DEMO"};
  const TrustDomain demo_kind{" Demo ", "", "", ""};
  const TrustDomain self_u1{"self", "u1", "", ""};
  // A demo job has product_id and customer_id equal to demo, ignoring case. A leading blank in the
  // ids makes it no demo job, while a blank around the model name is trimmed.
  const std::string demo_job = R"("product_id":"Demo","customer_id":"DEMO")";
  // The rows cover, in turn: the demo model allowlist, demo versus production placement, where the
  // caller's owner id and the allowed list come from (top level before caps), label comparison by
  // bytes, and the guest rules.
  const std::vector<Row> rows = {
      {"demo job, DEMO label, demo model with blanks", demo_label,
       "{" + demo_job + R"(,"caps":{"model":" Llama3.2:1B "}})", std::nullopt},
      {"demo job, model too large", demo_label, "{" + demo_job + R"(,"caps":{"model":"llama3.2:8b"}})",
       D::demo_model_not_allowlisted},
      {"demo job, frontier marker", demo_label, "{" + demo_job + R"(,"caps":{"model":"qwen2.5:32b"}})",
       D::demo_model_not_allowlisted},
      {"demo job, no caps model", demo_label, "{" + demo_job + "}", D::demo_model_not_allowlisted},
      {"demo job, caps model not a string", demo_label, "{" + demo_job + R"(,"caps":{"model":5}})",
       D::demo_model_not_allowlisted},
      {"demo ids with a leading blank are no demo job", demo_label, R"({"product_id":" demo","customer_id":"demo"})",
       D::production_node_required},
      {"demo ids inside caps", demo_label, R"({"caps":{"product_id":"demo","customer_id":"demo","model":"mistral"}})",
       std::nullopt},
      {"production job on DEMO label", TrustDomain{"household", "", "", "DEMO"}, R"({"product_id":"p"})",
       D::production_node_required},
      {"demo job on demo kind, empty label", demo_kind, "{" + demo_job + R"(,"caps":{"model":"phi3:mini"}})",
       std::nullopt},
      {"demo job on demo kind labelled GUEST", TrustDomain{"demo", "", "", "GUEST"},
       "{" + demo_job + R"(,"caps":{"model":"phi3:mini"}})", D::trust_domain_denied},
      {"demo job on self_device node", self_u1, "{" + demo_job + "}", D::demo_node_required},
      {"production job on demo kind", demo_kind, R"({"product_id":"p"})", D::production_node_required},
      {"unnamed job admitted without trust test", self_u1,
       R"({"customer_id":"","product_id":"","allowed_trust_domains":["NOPE"]})", std::nullopt},
      {"owner domains of caller", self_u1, R"({"product_id":"p1","allowed_trust_domains":[],"caller_id":"u1"})",
       std::nullopt},
      {"owner domains of another caller", TrustDomain{"self", "u2", "", ""},
       R"({"product_id":"p1","allowed_trust_domains":[],"caller_id":"u1"})", D::trust_domain_denied},
      {"empty caps caller_owner_id falls back to caller_id", self_u1,
       R"({"product_id":"p1","caller_id":"u1","caps":{"caller_owner_id":""}})", std::nullopt},
      {"caps caller_owner_id wins", self_u1, R"({"product_id":"p1","caller_id":"u1","caps":{"caller_owner_id":"u9"}})",
       D::trust_domain_denied},
      {"caller_id is not read from caps", self_u1, R"({"product_id":"p1","caps":{"caller_id":"u1"}})",
       D::trust_domain_denied},
      {"allowed list of numbers only", self_u1,
       R"({"product_id":"p1","caller_id":"u1","allowed_trust_domains":[1,true]})", D::trust_domain_denied},
      {"top-level allowed list wins over caps", self_u1,
       R"({"product_id":"p","allowed_trust_domains":["X"],"caps":{"allowed_trust_domains":["SELF_DEVICE:u1"]}})",
       D::trust_domain_denied},
      {"caps allowed list when the top level lacks the key", self_u1,
       R"({"product_id":"p","caps":{"allowed_trust_domains":["SELF_DEVICE:u1"]}})", std::nullopt},
      {"labels compare by bytes", self_u1, R"({"product_id":"p","allowed_trust_domains":["self_device:u1"]})",
       D::trust_domain_denied},
      {"public node, strangers", TrustDomain{"public", "b", "", ""},
       R"({"product_id":"p","caller_id":"a","allowed_trust_domains":["GUEST"]})", D::guest_stranger_denied},
      {"public node without owner", TrustDomain{"public", "", "", ""},
       R"({"product_id":"p","caller_id":"a","allowed_trust_domains":["GUEST"]})", std::nullopt},
      {"guest node admitted by label but GUEST not allowed", TrustDomain{"guest", "", "", "CUSTOMER:x"},
       R"({"product_id":"p","allowed_trust_domains":["CUSTOMER:x"]})", D::guest_not_permitted},
      {"customer node by customer id", TrustDomain{"customer", "", "c1", ""},
       R"({"customer_id":"c1","allowed_trust_domains":["CUSTOMER:c1"]})", std::nullopt},
      {"caps not an object", self_u1, R"({"product_id":"p","caller_id":"u1","caps":[1]})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // json::parse throws on malformed text, so every request here must be valid JSON. Comparing
    // optionals tells admission (nullopt) apart from each denial.
    EXPECT_EQ(admit_job(row.node, json::parse(row.request)), row.expected);
  }
}

TEST(AdmitJob, DenialCodesAreTheirTexts) {
  // Each denial's code is its enumerator's name written out.
  EXPECT_EQ(admission_denial_code(D::trust_domain_denied), "trust_domain_denied");
  EXPECT_EQ(admission_denial_code(D::guest_stranger_denied), "guest_stranger_denied");
  EXPECT_EQ(admission_denial_code(D::guest_not_permitted), "guest_not_permitted");
  EXPECT_EQ(admission_denial_code(D::demo_node_required), "demo_node_required");
  EXPECT_EQ(admission_denial_code(D::production_node_required), "production_node_required");
  EXPECT_EQ(admission_denial_code(D::demo_model_not_allowlisted), "demo_model_not_allowlisted");
}

}  // namespace
}  // namespace dormiq
