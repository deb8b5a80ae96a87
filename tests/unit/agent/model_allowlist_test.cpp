/*
 * Tests the model allowlist and job model resolution. The built-in list holds ten entries, and a
 * list can be extended by name. Lookups match exact names only, and a job's model comes from the
 * input first, then from caps.
 */
#include "dormiq-core/agent/model_allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dormiq {
namespace {

TEST(ModelAllowlist, BuiltInEntriesAndAdditions) {
  const ModelAllowlist defaults = default_model_allowlist();
  EXPECT_EQ(defaults.size(), 10u);
  for (const auto& entry : defaults) {
    SCOPED_TRACE(entry);
    // Entries are stored as 64 lowercase hex characters, not as the names looked up below.
    ASSERT_EQ(entry.size(), 64u);
    EXPECT_EQ(entry.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(build_model_allowlist({}), defaults);
  // Names already built in, and repeats, add nothing, so the list stays at ten entries.
  EXPECT_EQ(build_model_allowlist({"mistral", "llama3.2", "mistral", "llama3.2"}).size(), 10u);

  // A new name adds one entry, visible only in the list built with it.
  const ModelAllowlist extended = build_model_allowlist({"llama3.2:latest"});
  EXPECT_EQ(extended.size(), 11u);
  EXPECT_TRUE(is_model_allowlisted(extended, "llama3.2:latest").has_value());
  EXPECT_FALSE(is_model_allowlisted(defaults, "llama3.2:latest").has_value());
}

TEST(ModelAllowlist, ExactNamesOnly) {
  const ModelAllowlist allowlist = default_model_allowlist();
  for (const std::string name : {"llama3.2", "mistral", "llama3.2:1b", "llama3.2:3b", "phi3:mini", "granite4.1:8b",
                                 "gemma4:e4b", "qwen2.5:7b", "qwen2.5:32b", "granite4.1:30b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_model_allowlisted(allowlist, name).has_value());
  }
  // Any difference in case, surrounding spaces or tag fails, and the error carries the name as
  // given.
  for (const std::string name : {"Mistral", "Llama3.2", "llama3.2 ", " mistral", "llama3.2:latest", ""}) {
    SCOPED_TRACE(name);
    auto refused = is_model_allowlisted(allowlist, name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), name);
  }
}

TEST(ResolveJobModel, InputThenCapsThenNothing) {
  RunRequest request;
  request.caps = nlohmann::json::parse(R"({"model":"mistral"})");
  // A model named in the input wins over caps. Without one, a string "model" in the caps object is
  // used.
  EXPECT_EQ(resolve_job_model("qwen2.5:7b", request), "qwen2.5:7b");
  EXPECT_EQ(resolve_job_model(std::nullopt, request), "mistral");
  EXPECT_EQ(resolve_job_model("", request), "");  // an empty name is a name

  RunRequest no_caps_model;
  no_caps_model.caps = nlohmann::json::parse(R"({"model":7})");
  // A non-string model, or caps that is not an object, gives no model at all.
  EXPECT_FALSE(resolve_job_model(std::nullopt, no_caps_model).has_value());
  no_caps_model.caps = nlohmann::json::parse(R"(["model"])");
  EXPECT_FALSE(resolve_job_model(std::nullopt, no_caps_model).has_value());
}

}  // namespace
}  // namespace dormiq
