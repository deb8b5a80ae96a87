/*
 * Tests the helpers that describe a job's model: splitting a name into family and version,
 * recognising owner kinds, hashing the system prompt, and build_model_identity. That function
 * combines the name, the options and any probed facts. A weights digest is recorded, and the
 * identity marked hash_verified, only when the kind is an owner kind and the facts hold a digest.
 */
#include "dormiq-core/agent/job_identity.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace dormiq {
namespace {

using nlohmann::json;

TEST(JobIdentity, SplitModelTag) {
  // Surrounding whitespace is trimmed, then the name is split at the first colon. The rest, later
  // colons included, is the version, and with no colon the version is empty.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"llama3.2:3b", "llama3.2", "3b"},
      {"  mistral \t", "mistral", ""},
      {"a:b:c", "a", "b:c"},
      {":x", "", "x"},
      {"", "", ""},
      {" qwen2.5:7b ", "qwen2.5", "7b"},
  };
  for (const auto& [name, family, version] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(split_model_tag(name), std::make_pair(family, version));
  }
}

TEST(JobIdentity, OwnerKinds) {
  // Whitespace around the kind is trimmed and case is ignored, as " Self " shows. The whole word
  // must match, so "selfish" fails.
  for (const std::string kind : {"self", " Self ", "customer", "household", "zelt_owned", "SELF_DEVICE"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(is_owner_kind(kind));
  }
  for (const std::string kind : {"demo", "guest", "public", "", "selfish"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(is_owner_kind(kind));
  }
}

TEST(JobIdentity, VerificationNeedsAnOwnerNodeAndADigest) {
  const ModelFacts facts{"sha256:d", "0.5.1", "Q4_0"};
  const GenerationOptions options;
  const json input = json::object();

  // A guest still gets quantization and runtime version from the facts; only the digest is
  // withheld.
  const ModelIdentity guest = build_model_identity("llama3.2:3b", "guest", options, input, facts);
  EXPECT_FALSE(guest.weights_digest.has_value());
  EXPECT_EQ(guest.identity_assurance, IdentityAssurance::claimed_only);
  EXPECT_EQ(guest.quantization, "Q4_0");
  EXPECT_EQ(guest.runtime_version, "0.5.1");

  const ModelIdentity owner = build_model_identity("llama3.2:3b", " Self ", options, input, facts);
  EXPECT_EQ(owner.weights_digest, "sha256:d");
  EXPECT_EQ(owner.identity_assurance, IdentityAssurance::hash_verified);

  // Without facts, none of the three fact fields is set, even for an owner.
  const ModelIdentity no_facts = build_model_identity("llama3.2:3b", "self", options, input, std::nullopt);
  EXPECT_FALSE(no_facts.weights_digest || no_facts.quantization || no_facts.runtime_version);
  EXPECT_EQ(no_facts.identity_assurance, IdentityAssurance::claimed_only);

  const ModelIdentity no_digest =
      build_model_identity("llama3.2:3b", "self", options, input, ModelFacts{std::nullopt, "0.5.1", std::nullopt});
  EXPECT_EQ(no_digest.identity_assurance, IdentityAssurance::claimed_only);
  EXPECT_EQ(no_digest.family, "llama3.2");
  EXPECT_EQ(no_digest.version, "3b");
  EXPECT_EQ(no_digest.provider, "ollama");
  EXPECT_EQ(no_digest.runtime, "ollama");
}

TEST(JobIdentity, SystemPromptHash) {
  // Only a non-empty string under a top-level "system" key is hashed, as the SHA-256 hex of its
  // text. An empty string, other types, a missing key, a non-object and a nested key all give
  // nullopt.
  EXPECT_EQ(hash_system_prompt(json::parse(R"({"system":"be brief"})")), tavrin::sha256_hex("be brief"));
  for (const std::string input :
       {R"({"system":""})", R"({"system":5})", R"({})", R"(["system"])", R"({"options":{"system":"x"}})"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(hash_system_prompt(json::parse(input)).has_value());
  }
}

TEST(JobIdentity, SamplingFromTheOptions) {
  GenerationOptions options;
  // Negative num_ctx and num_predict become 0 in the identity. A seed of -1 is read as an unsigned
  // 64-bit value, giving its maximum.
  options.num_ctx = -5;
  options.num_predict = -1;
  options.seed = -1;
  options.temperature = 0.7f;
  options.top_k = 40;
  const ModelIdentity identity = build_model_identity("m", "self", options, json::object(), std::nullopt);
  EXPECT_EQ(identity.context_window, 0u);
  EXPECT_EQ(identity.sampling.num_predict, 0u);
  EXPECT_EQ(identity.sampling.seed, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(identity.sampling.temperature, 0.7f);
  EXPECT_EQ(identity.sampling.top_k, 40u);
  // An unset top_p stays unset in the sampling record.
  EXPECT_FALSE(identity.sampling.top_p.has_value());

  // Default options give a context window of 4096 and 512 predicted tokens, with no seed.
  const ModelIdentity defaults = build_model_identity("m", "self", GenerationOptions{}, json::object(), std::nullopt);
  EXPECT_EQ(defaults.context_window, 4096u);
  EXPECT_EQ(defaults.sampling.num_predict, 512u);
  EXPECT_FALSE(defaults.sampling.seed.has_value());
}

}  // namespace
}  // namespace dormiq
