/*
 * Tests two steps of the installed-model lookup: matching a wanted model id against the names the
 * model server reports, and pulling those names out of a tags reply body. Each test walks a table
 * of cases under SCOPED_TRACE, so a failing row names itself.
 */
#include "dormiq-core/model_manager/installed_models.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace dormiq {
namespace {

using Names = std::vector<std::string>;

// A bare id matches an installed name carrying any tag, even an empty one ("llama3.2:"). A tagged
// id needs that exact tag, so "3b" does not match "3b-instruct". Matching is case-sensitive, a
// longer family such as "qwen2.5-coder" is not "qwen2.5", and an empty id never matches.
TEST(IsModelInstalled, ExactNameOrNameWithATag) {
  struct Case {
    Names installed;
    std::string id;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"nomic-embed-text:latest"}, "nomic-embed-text", true},
      {{"llama3.2:3b"}, "llama3.2", true},
      {{"llama3.2:3b"}, "llama3.2:3b", true},
      {{"llama3.2"}, "llama3.2:3b", false},
      {{"llama3.2:3b-instruct"}, "llama3.2:3b", false},
      {{"Llama3.2:3b"}, "llama3.2:3b", false},
      {{"llama3.2:"}, "llama3.2", true},
      {{"phi3:mini", "qwen2.5:7b"}, "qwen2.5:7b", true},
      {{"qwen2.5-coder:7b"}, "qwen2.5", false},
      {{}, "llama3.2:3b", false},
      {{"x"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_model_installed(c.installed, c.id), c.expected);
  }
}

// Only object entries of a "models" array whose "name" is a string are kept, in order and with
// duplicates. A non-array "models", a missing key, a top-level array or null still succeed with an
// empty list; only text that is not JSON fails (the two checks after the loop).
TEST(TagsBody, NamesOfTheModelsArray) {
  struct Case {
    std::string body;
    Names names;
  };
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"llama3.2:3b","size":1},{"name":"nomic-embed-text:latest"}]})",
       {"llama3.2:3b", "nomic-embed-text:latest"}},
      {R"({"models":[{"name":"a"},{"model":"b"},{"name":7},"c",{"name":"a"}]})", {"a", "a"}},
      {R"({"models":{}})", {}},
      {R"({"other":[]})", {}},
      {R"([{"name":"a"}])", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(model_names_from_tags(c.body), IsOkAndHolds(c.names));
  }
  EXPECT_FALSE(model_names_from_tags("<html>").has_value());
  EXPECT_FALSE(model_names_from_tags("").has_value());
}

}  // namespace
}  // namespace dormiq
