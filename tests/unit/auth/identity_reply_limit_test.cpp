#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/social_login.h"
#include "common/http_client.h"
#include "support/hostile_files.h"
#include "support/matchers.h"

namespace tavrin::auth {
namespace {

// An identity service whose 200 answer never ends: it hands out pieces for as long as the caller takes them,
// up to far more than a process could hold.
class EndlessIdentityReply final : public http::HttpClient {
 public:
  Result<http::Response> send(const http::Request& request) const override {
    http::Response response;
    response.status = 200;
    if (!request.stream) return error("the sign-in calls stream their replies");
    if (request.stream->on_status && request.stream->on_status(200) == http::Flow::Stop) {
      response.stopped = true;
      return response;
    }
    const std::string piece(64 * 1024, ' ');
    for (pieces_taken = 0; pieces_taken < 4096; ++pieces_taken) {  // 256 MiB in all
      if (request.stream->on_chunk(piece) == http::Flow::Stop) {
        response.stopped = true;
        return response;
      }
    }
    return response;
  }
  mutable size_t pieces_taken = 0;
};

TEST(SignInReplies, AnEndlessReplyIsTheDecodeTextAndNotHeld) {
  const AuthConfig config{"idp.example.invalid", "client", "http://127.0.0.1:9", "", ""};
  struct Case {
    const char* name;
    std::function<Result<void>(const http::HttpClient&)> call;
  };
  const std::vector<Case> cases = {
      {"token exchange",
       [&](const http::HttpClient& http) -> Result<void> {
         TRY(exchange_code_for_tokens(http, config, "code", "http://127.0.0.1:8902/callback", "verifier"));
         return {};
       }},
      {"federated login",
       [&](const http::HttpClient& http) -> Result<void> {
         TRY(federated_login(http, config, "id-token"));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessIdentityReply endless;
    const size_t resident_before = testing::resident_bytes();
    EXPECT_THAT(c.call(endless), ErrorIs(std::string(http::kDecodeErrorText)));
    EXPECT_LE(endless.pieces_taken, size_t{16});  // 1 MiB, the most a sign-in reply may be
    EXPECT_LT(testing::resident_bytes(), resident_before + 16 * 1024 * 1024 + testing::sanitizer_memory_slack());
  }
}

}  // namespace
}  // namespace tavrin::auth
