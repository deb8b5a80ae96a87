#include "dormiq-core/mesh/node_status.h"

#include <gtest/gtest.h>

#include "network_standins.h"

namespace dormiq {
namespace {

using nlohmann::json;
using tavrin::testing::NetworkStandins;

// get_ref throws unless the parsed value is an array, so every list given here must be one.
std::expected<NodeStatus, MeshError> find(const std::string& list, const std::string& id) {
  const json parsed = json::parse(list);
  return find_own_node_status(parsed.get_ref<const json::array_t&>(), id);
}

TEST(FindOwnNodeStatus, ChoosesOneCandidate) {
  struct Case {
    std::string list;
    std::string text;  // the record's text or the error's
  };
  // A match needs a string node_id equal to the id exactly: non-object entries, numeric ids, other
  // letter case and a leading space are all passed over. An empty list or no match gives not
  // found, and two matching records are refused as invalid.
  const std::vector<Case> cases = {
      {"[]", "node not found"},
      {R"([{"node_id":"other"},{"node_id":5},7,"me"])", "node not found"},
      {R"([{"node_id":"ME"},{"node_id":" me"}])", "node not found"},
      {R"([{"node_id":"me"},{"node_id":"me"}])", "mesh response invalid"},
      {R"([1,{"node_id":"me"}])",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":false})"},
      {R"([{"node_id":"me","operational_state":"idle","models":["a",1,null,"b"],"models_hot":{"x":1},
           "tokens_generated":-3,"inflight_count":4294967297,"healthy":"true","gpu_name":null,"last_model":"m","z":1}])",
       R"({"node_id":"me","operational_state":"idle","models":["a","b"],"models_hot":[],"tokens_generated":0,"inflight_count":1,"healthy":false,"last_model":"m"})"},
      {R"([{"node_id":"me","tokens_generated":2.5,"healthy":true,"gpu_name":"G"}])",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":true,"gpu_name":"G"})"},
      {R"([{"node_id":"me","tokens_generated":18446744073709551615}])",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":18446744073709551615,"inflight_count":0,"healthy":false})"},
  };
  // For the single match, absent fields take defaults and badly typed ones fall back. A string
  // healthy reads as false, negative or fractional token counts as 0, non-string models are
  // dropped, an object models_hot becomes empty, a null gpu_name is left out and unknown keys are
  // ignored. 4294967297 in-flight comes out as 1, and the largest unsigned 64-bit token count is
  // kept.
  for (const auto& c : cases) {
    auto r = find(c.list, "me");
    EXPECT_EQ(r ? node_status_to_text(*r) : std::string(mesh_error_text(r.error())), c.text) << c.list;
  }
}

// The /v1/nodes script is replaced before each case, so each call sees only that case's reply.
TEST(FetchOwnNodeStatus, RequestAndBodyFaults) {
  NetworkStandins standins;
  struct Case {
    std::string suffix;
    NetworkStandins::Reply reply;
    std::string text;
  };
  const std::string one = R"([{"node_id":"me","healthy":true}])";
  // Whitespace around the array and a base ending in // still succeed. A wrapping object, trailing
  // text, a non-2xx status even with a valid body, and a number beyond double range each read as
  // invalid; an empty array reads as not found.
  const std::vector<Case> cases = {
      {"", {200, " " + one + "\n"}, "me"},
      {"//", {200, one}, "me"},
      {"", {200, R"({"nodes":[{"node_id":"me"}]})"}, "mesh response invalid"},
      {"", {200, one + "x"}, "mesh response invalid"},
      {"", {503, one}, "mesh response invalid"},
      {"", {404, one}, "mesh response invalid"},
      {"", {200, "[]"}, "node not found"},
      {"", {200, R"([{"node_id":"me","x":1E2000}])"}, "mesh response invalid"},
  };
  for (const auto& c : cases) {
    standins.script("/v1/nodes", {c.reply});
    auto r = fetch_own_node_status(tavrin::http::default_client(), standins.base() + c.suffix, "me");
    EXPECT_EQ(r ? r->node_id : std::string(mesh_error_text(r.error())), c.text) << c.reply.body;
    EXPECT_EQ(standins.requests().back().path, "/v1/nodes");
    EXPECT_EQ(standins.requests().back().method, "GET");
  }
  // A base made only of slashes fails before anything is sent, which the unchanged request count
  // shows.
  const size_t sent = standins.requests().size();
  auto bare = fetch_own_node_status(tavrin::http::default_client(), "///", "me");
  EXPECT_EQ(bare.error(), MeshError::ResponseInvalid);
  EXPECT_EQ(standins.requests().size(), sent);
}

}  // namespace
}  // namespace dormiq
