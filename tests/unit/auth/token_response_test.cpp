/*
 * Checks read_token_response against JSON bodies. Accepted bodies must yield the listed id, access
 * and refresh tokens and expiry. Refused bodies must fail with an error that names struct
 * TokenResponse. Two forms are exercised: an object keyed by field name, and a positional array
 * ordered id, access, refresh, expires_in.
 */
#include "auth/token_response.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace tavrin::auth {
namespace {

TEST(TokenResponseReader, ReadsTheObjectAndArrayForms) {
  struct Case {
    std::string body;
    TokenResponse expected;
  };
  // Object keys may come in any order, and unknown keys, even repeated ones, are ignored. A null
  // on an optional field reads as absent. expires_in goes up to 18446744073709551615, the largest
  // 64-bit unsigned value. Arrays give fields by position and may stop after the id token.
  const std::vector<Case> cases = {
      {R"({"id_token":"I"})", {"I", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"expires_in":3600,"refresh_token":"R","other":{"id_token":1},"access_token":"A","id_token":"I"})",
       {"I", "A", "R", 3600}},
      {R"({"id_token":"I","access_token":null,"expires_in":null})", {"I", std::nullopt, std::nullopt, std::nullopt}},
      {" \t\r\n{\"id_token\":\"I\"} \t\r\n", {"I", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id_token":"I","expires_in":18446744073709551615})", {"I", std::nullopt, std::nullopt, UINT64_MAX}},
      {R"({"id_token":"I","extra":"x","extra":"y"})", {"I", std::nullopt, std::nullopt, std::nullopt}},
      {R"(["I"])", {"I", std::nullopt, std::nullopt, std::nullopt}},
      {R"(["I","A","R",5])", {"I", "A", "R", 5}},
      {R"(["I",null,"R"])", {"I", std::nullopt, "R", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_token_response(c.body);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->id_token, c.expected.id_token);
    EXPECT_EQ(got->access_token, c.expected.access_token);
    EXPECT_EQ(got->refresh_token, c.expected.refresh_token);
    EXPECT_EQ(got->expires_in, c.expected.expires_in);
  }
}

// Refused bodies are: a missing, null or non-string id token; an expires_in that is a string,
// negative, fractional or one past UINT64_MAX; a known key given twice, even when the second value
// is null; text after the value; an empty array or one longer than four; a leading null; a bare
// string; an empty body; and an invalid byte inside a string.
TEST(TokenResponseReader, RefusesWhatIsNotATokenResponse) {
  const std::vector<std::string> bodies = {
      R"({})",
      R"({"access_token":"A"})",
      R"({"id_token":null})",
      R"({"id_token":7})",
      R"({"id_token":"I","expires_in":"3600"})",
      R"({"id_token":"I","expires_in":-1})",
      R"({"id_token":"I","expires_in":1.5})",
      R"({"id_token":"I","expires_in":18446744073709551616})",
      R"({"id_token":"I","access_token":true})",
      R"({"id_token":"I","id_token":"J"})",
      R"({"id_token":"I","refresh_token":"R","refresh_token":null})",
      R"({"id_token":"I"} x)",
      R"({"id_token":"I"}{})",
      R"([])",
      R"(["I","A","R",5,"extra"])",
      R"([null])",
      R"("I")",
      "",
      "{\"id_token\":\"\xFF\"}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto got = read_token_response(body);
    // The streamed id_token is only evaluated when the assertion fails, which means a body was
    // wrongly accepted and got holds a value.
    ASSERT_FALSE(got) << got->id_token;
    EXPECT_NE(got.error().find("struct TokenResponse"), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace tavrin::auth
