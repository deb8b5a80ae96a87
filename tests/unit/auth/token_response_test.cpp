#include "auth/token_response.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace tavrin {
namespace {

TEST(TokenResponseReader, ReadsTheObjectAndArrayForms) {
  struct Case {
    std::string body;
    TokenResponse expected;
  };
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
    ASSERT_FALSE(got) << got->id_token;
    EXPECT_NE(got.error().find("struct TokenResponse"), std::string::npos) << got.error();
  }
}

TEST(FormBody, SerializesAsTheUrlStandardDoes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"grant_type", "authorization_code"}, {"redirect_uri", "http://127.0.0.1:8902/callback"}},
       "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback"},
      {{{"code", "a b+c~d*e"}}, "code=a+b%2Bc%7Ed*e"},
      {{{"k&=", "\xC3\xA9"}}, "k%26%3D=%C3%A9"},
      {{{"empty", ""}, {"x", "-._"}}, "empty=&x=-._"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(form_urlencode(c.fields), c.body);
  }
}

}  // namespace
}  // namespace tavrin
