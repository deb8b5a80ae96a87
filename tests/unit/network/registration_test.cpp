#include "dormiq-core/quarn/registration.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "network_standins.h"

namespace dormiq {
namespace {

using tavrin::testing::NetworkStandins;

// The box secret is filled with fill and the signing seed with fill+1, so different fills give
// different but repeatable keys; the cast keeps fill+1 a byte, so 255 wraps to 0.
tavrin::NodeKeys keys_from_seed(uint8_t fill) {
  std::array<uint8_t, 32> box{};
  std::array<uint8_t, 32> seed{};
  box.fill(fill);
  seed.fill(static_cast<uint8_t>(fill + 1));
  return node_keys_from_secrets(box, seed);
}

tavrin::HardwareProfile profile() { return {"windows", 8, 32, {{"RTX 4070", 12}}, std::nullopt}; }

// extra is inserted just before the final closing brace with a leading comma, so it must be one or
// more complete name:value members; for example, "a":1 turns ...} into ...,"a":1}.
std::string full_reply(const std::string& drop = "", const std::string& extra = "") {
  nlohmann::ordered_json r = nlohmann::ordered_json::parse(NetworkStandins::register_reply("https://s.example/"));
  if (!drop.empty()) r.erase(drop);
  std::string text = r.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(RegisterResponseReader, ReadsObjectArrayAndDefaults) {
  // A nested unknown member and trailing whitespace are accepted; dev_auth, dev_auth_note and
  // recommended_models are absent from the stock reply and read as false, empty and empty.
  auto r = read_register_response(full_reply("", "\"more\":{\"x\":[1,2]}") + " \n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scheduler_url, "https://s.example/");
  EXPECT_EQ(r->enroll_token, "tok-1");
  EXPECT_FALSE(r->dev_auth);
  EXPECT_FALSE(r->dev_auth_note);
  EXPECT_TRUE(r->config.recommended_models.empty());
  EXPECT_EQ(r->config.check_in_interval_seconds, 30);

  // In array form the fields come by position, and config is a nested array of scheduler URL,
  // models and interval; repeated models are kept and a negative interval is taken as is.
  auto a =
      read_register_response(R"(["n","t","ti","te","p","pe","pk","https://s/",["https://s/",["m","m"],-5],true,null])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->node_id, "n");
  EXPECT_EQ(a->config.check_in_interval_seconds, -5);
  EXPECT_EQ(a->config.recommended_models, (std::vector<std::string>{"m", "m"}));
  EXPECT_TRUE(a->dev_auth);
}

TEST(RegisterResponseReader, RefusesWhatTheRecordDoesNotFit) {
  struct Case {
    std::string body;
    std::string expect_in_error;
  };
  // Errors are matched by substring. The failing inputs are a dropped required field, a repeated
  // known field, null where a bool belongs, trailing text, empty input, a bare string, and a
  // number too large for a double. That last failure holds even in text cut off before its closing
  // brace. An array one element short also fails.
  const std::vector<Case> cases = {
      {full_reply("policy_public_key"), "missing field `policy_public_key`"},
      {R"({"x":1})", "missing field `node_id`"},
      {"{\"node_id\":\"a\"," + full_reply().substr(1), "duplicate field `node_id`"},
      {full_reply("", "\"dev_auth\":null"), "invalid type"},
      {full_reply() + "x", "parse error"},
      {"", "parse error"},
      {"\"text\"", "struct RegisterResponse"},
      {full_reply("", "\"x\":1E2000"), "number overflow"},
      {R"({"":1E2000)", "number overflow"},
      {R"(["n","t","ti","te","p","pe","pk","s",["s",[],1],false])", "struct RegisterResponse with 11 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_register_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.expect_in_error), std::string::npos) << c.body << " -> " << r.error();
  }
  // The interval must be a plain integer that fits a signed 64-bit value: 30.5, the exponent form
  // 3e1, a quoted "30" and 2^63 are each refused.
  for (std::string interval : {"30.5", "3e1", "\"30\"", "9223372036854775808"}) {
    // Re-dumping gives compact text without spaces, so the exact member text searched for below is
    // present.
    nlohmann::ordered_json r = nlohmann::ordered_json::parse(full_reply());
    std::string text = r.dump();
    const std::string from = "\"check_in_interval_seconds\":30";
    text.replace(text.find(from), from.size(), "\"check_in_interval_seconds\":" + interval);
    EXPECT_FALSE(read_register_response(text)) << interval;
  }
}

// A key that names no field is skipped each time it comes, whatever it holds, at either level and in either form;
// a field given twice fails the read even with equal values.
TEST(RegisterResponseReader, RepeatedKeysThatNameNoFieldAreSkipped) {
  // Puts extra as the first members inside config, followed by a comma before the stock members.
  const std::string config_from = "\"config\":{";
  auto with_in_config = [&](const std::string& extra) {
    std::string text = full_reply();
    text.insert(text.find(config_from) + config_from.size(), extra + ",");
    return text;
  };
  struct Case {
    std::string body;
    std::string error;  // empty: the read succeeds
  };
  // Unknown keys include a case variant of a real field name and real field names nested inside
  // unknown members; the last three cases show that skipping repeated unknown keys does not hide a
  // repeated known field in either form.
  const std::vector<Case> cases = {
      {full_reply("", R"("x":1,"x":{"a":[1,2]},"x":"again")"), ""},
      {full_reply("", R"("x":{"node_id":1,"node_id":2},"y":[{"config":1,"config":2}])"), ""},
      {full_reply("", R"("Node_id":"a","Node_id":"b")"), ""},
      {with_in_config(R"("interval_seconds":5,"interval_seconds":[6])"), ""},
      {with_in_config(R"("x":{"scheduler_url":1,"scheduler_url":2},"x":null)"), ""},
      {R"(["n","t","ti","te","p","pe","pk","https://s/",{"x":1,"x":2,"scheduler_url":"https://s/",)"
       R"("check_in_interval_seconds":5},false,null])",
       ""},
      {full_reply("", R"("x":1,"x":2,"node_id":"cp-node")"), "duplicate field `node_id`"},
      {with_in_config(R"("x":1,"x":2,"check_in_interval_seconds":30)"), "duplicate field `check_in_interval_seconds`"},
      {R"(["n","t","ti","te","p","pe","pk","https://s/",{"scheduler_url":"https://s/","scheduler_url":"https://s/",)"
       R"("check_in_interval_seconds":5},false,null])",
       "duplicate field `scheduler_url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_register_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Object-form reads give the stock node id with interval 30, and the array case gives n with
      // interval 5, which the next check ties together.
      EXPECT_TRUE(r->node_id == "cp-node" || r->node_id == "n") << r->node_id;
      EXPECT_EQ(r->config.check_in_interval_seconds, r->node_id == "n" ? 5 : 30);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// For a full profile and one with no GPUs, the members come out sorted by name, and the signature
// must verify over the token followed by the exact hardware_profile text.
TEST(RegistrationBody, MembersInOrderAndSignatureCoversTokenAndExactProfileText) {
  const auto keys = keys_from_seed(7);
  auto signing = node_signing_key(keys);
  ASSERT_TRUE(signing);
  const std::string token = "eyJ.token.sig";
  for (const auto& prof : {profile(), tavrin::HardwareProfile{"windows", 4, 16, {}, std::nullopt}}) {
    const std::string body = build_register_body("tavrin", token, "Qk9Y", *signing, prof);
    const auto parsed = nlohmann::ordered_json::parse(body);
    std::vector<std::string> keys_seen;
    for (auto& [k, v] : parsed.items()) keys_seen.push_back(k);
    EXPECT_EQ(keys_seen, (std::vector<std::string>{"ed25519_public_key", "hardware_profile", "identity_jwt", "product",
                                                   "signature"}));
    EXPECT_EQ(parsed["product"], "tavrin");
    EXPECT_EQ(parsed["hardware_profile"]["bench_score"], nullptr);
    EXPECT_EQ(parsed["hardware_profile"]["box_public_key"], "Qk9Y");
    // The exact bytes between "hardware_profile": and ,"identity_jwt".
    const size_t from = body.find("\"hardware_profile\":") + 19;
    const std::string profile_text = body.substr(from, body.find(",\"identity_jwt\"") - from);
    // The profile's own members start bench_score then box_public_key, so they are sorted too, and
    // the box key passed in lands inside the signed text.
    EXPECT_TRUE(profile_text.starts_with("{\"bench_score\":null,\"box_public_key\":")) << profile_text;
    const std::string message = token + profile_text;
    auto sig = tavrin::decode_base64(parsed["signature"].get<std::string>());
    auto pk = tavrin::decode_base64(parsed["ed25519_public_key"].get<std::string>());
    ASSERT_TRUE(sig && pk);
    // An Ed25519 detached signature is 64 bytes, and the public key in the body must be the keys'
    // signing half; crypto_sign_verify_detached returns 0 only when the signature matches.
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_EQ(*pk, keys.sign_public);
    EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                          pk->data()),
              0);
    // Inserting one byte after the token makes verification fail, showing that the signed message
    // is exactly token plus profile text.
    const std::string tampered = token + "x" + profile_text;
    EXPECT_NE(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(tampered.data()),
                                          tampered.size(), pk->data()),
              0);
  }
}

TEST(ServiceBase, HttpsOrLoopbackOnly) {
  struct Case {
    std::string base;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://cp.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost/", true},
      {"http://[::1]:9/x", true},
      {"http://cp.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://user@127.0.0.1", true},
      {"ftp://cp.example", false},
      {"", false},
      {"http://cp.example@127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(check_service_base(c.base)), c.allowed) << c.base;
}

// Marking is a case-blind substring search: 401 anywhere, even inside 4010, and the words expired
// or inactive mark the text, while a 403 alone or a transport error does not.
TEST(RejectedIdentityMarkers, FoundAnywhereInAnyCase) {
  struct Case {
    std::string text;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"registration rejected: status 401 Unauthorized: ", true},
      {"registration rejected: status 403 Forbidden: token EXPIRED", true},
      {"registration rejected: status 403 Forbidden: account Inactive", true},
      {"http: code 4010", true},
      {"registration rejected: status 403 Forbidden: nope", false},
      {"http: error sending request for url (x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(marks_rejected_identity(c.text), c.marked) << c.text;
}

class RegisterNode : public ::testing::Test {
 protected:
  // Signs with keys from seed 3 and fixed product, token, box key and profile, so cases differ
  // only in the base URL and the scripted reply.
  std::expected<RegisterResponse, RegistrationError> call(const std::string& base) {
    auto signing = node_signing_key(keys_from_seed(3));
    return register_node(tavrin::http::default_client(), base, "tavrin", "jwt", "Qk9Y", *signing, profile());
  }
  NetworkStandins standins;
};

TEST_F(RegisterNode, TrailingSlashesAndBasePathsGiveTheRegisterPath) {
  standins.script("/v1/nodes/register", {{200, NetworkStandins::register_reply("https://s/")}});
  struct Case {
    std::string suffix;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{{"", "/v1/nodes/register"},
                                         {"/", "/v1/nodes/register"},
                                         {"//", "/v1/nodes/register"},
                                         {"/cp/", "/cp/v1/nodes/register"}}) {
    auto r = call(standins.base() + c.suffix);
    ASSERT_TRUE(r) << r.error().display();
    const auto last = standins.requests().back();
    EXPECT_EQ(last.path, c.path) << c.suffix;
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.content_type, "application/json");
  }
}

TEST_F(RegisterNode, FailureTexts) {
  struct Case {
    NetworkStandins::Reply reply;
    std::string text;
  };
  // A non-2xx reply reads as "registration rejected: status N Reason: body". An unlisted code
  // shows as <unknown status code>, and an invalid UTF-8 byte in the body becomes U+FFFD. A 200
  // whose body lacks a required field is reported with the http prefix instead.
  const std::vector<Case> cases = {
      {{401, "B"}, "registration rejected: status 401 Unauthorized: B"},
      {{403, "nope"}, "registration rejected: status 403 Forbidden: nope"},
      {{500, ""}, "registration rejected: status 500 Internal Server Error: "},
      {{599, "x"}, "registration rejected: status 599 <unknown status code>: x"},
      {{403, std::string("a\xff") + "b"},
       "registration rejected: status 403 Forbidden: a\xEF\xBF\xBD"
       "b"},
      {{200, R"({"node_id":"n"})"}, "http: missing field `enroll_token`"},
  };
  for (const auto& c : cases) {
    standins.script("/v1/nodes/register", {c.reply});
    auto r = call(standins.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(RegisterNode, RefusedBaseSendsNothing) {
  auto r = call("http://cp.example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("http: refused service address")) << r.error().display();
  EXPECT_TRUE(standins.requests().empty());
}

}  // namespace
}  // namespace dormiq
