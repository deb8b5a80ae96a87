/*
 * Carries out the browser sign-in. A loopback listener on the first free login port receives the
 * redirect, and the authorization code is traded for tokens using the PKCE verifier. The ID token
 * is then traded for a session, which is saved. Both exchanges go through post, which caps the
 * reply body and keeps it only for a 2xx status, and every failure comes back as an error text for
 * the page.
 */
#include "auth/social_login.h"

#include "auth/authorize_request.h"
#include "auth/oauth_callback.h"
#include "common/json_write.h"

namespace tavrin::auth {
namespace {

// Token and session replies are small records.
constexpr size_t kIdentityReplyLimit = 1024 * 1024;

// Sends a POST and reads the body only for a 2xx answer; any other status is returned without its body.
struct Answer {
  int status = 0;
  std::string body;
};

// If the chunk callback stops on the limit and send still reports success, over_limit turns that
// into the decode error instead of returning a truncated body; an error from send itself is
// returned first.
Result<Answer> post(const http::HttpClient& client, http::Request request) {
  Answer answer;
  bool over_limit = false;
  request.body_limit = kIdentityReplyLimit;
  request.stream = http::Stream{[&answer](int status) {
                                  answer.status = status;
                                  // Stopping on a non-2xx status skips its body, so callers see
                                  // only the status and an empty body then.
                                  return http::is_success(status) ? http::Flow::Continue : http::Flow::Stop;
                                },
                                [&answer, &over_limit](std::string_view chunk) {
                                  // Compares the chunk against the room left so the sum cannot
                                  // overflow; for example, with 1,048,000 bytes kept, a 600-byte
                                  // chunk exceeds the 576 left and stops the read.
                                  if (chunk.size() > kIdentityReplyLimit - answer.body.size()) {
                                    over_limit = true;
                                    return http::Flow::Stop;
                                  }
                                  answer.body.append(chunk);
                                  return http::Flow::Continue;
                                }};
  auto sent = client.send(request);
  if (!sent) return std::unexpected(sent.error());
  if (over_limit) return error(std::string(http::kDecodeErrorText));
  return answer;
}

}  // namespace

Result<platform::TcpListener> bind_login_listener() {
  for (const uint16_t port : kLoginPorts) {
    // Why a port failed does not matter: the next one is tried.
    if (auto listener = platform::TcpListener::bind_loopback(port)) return std::move(*listener);
  }
  std::string list;
  // Builds the list for the message, for example "8902, 8903, 8904".
  for (const uint16_t port : kLoginPorts) list += (list.empty() ? "" : ", ") + std::to_string(port);
  return error("all login ports busy [" + list + "] \u2014 close other Tavrin windows and retry");
}

Result<TokenResponse> exchange_code_for_tokens(const http::HttpClient& http, const AuthConfig& config,
                                               const std::string& code, const std::string& redirect_uri,
                                               const std::string& code_verifier) {
  const std::vector<http::Field> form = {{"grant_type", "authorization_code"},
                                         {"client_id", config.client_id},
                                         {"code", code},
                                         {"redirect_uri", redirect_uri},
                                         {"code_verifier", code_verifier}};
  auto answer = TRY(post(http, http::post_form("https://" + config.domain + "/oauth/token", form,
                                               kIdentityRequestTimeout)));
  if (!http::is_success(answer.status)) return error("token exchange failed: HTTP " + http::status_text(answer.status));
  auto tokens = read_token_response(answer.body);
  // The reader's own message names the record; the page gets the client's wording.
  if (!tokens) return error(std::string(http::kDecodeErrorText));
  return std::move(*tokens);
}

Result<RiraveSession> federated_login(const http::HttpClient& http, const AuthConfig& config,
                                      const std::string& id_token) {
  std::string body = "{\"id_token\":";
  append_json_string(body, id_token);
  body += '}';
  auto answer =
      TRY(post(http, http::post_json(config.identity_url + "/v1/auth/federated", std::move(body), kIdentityRequestTimeout)));
  if (!http::is_success(answer.status))
    return error("federated login failed: HTTP " + http::status_text(answer.status));
  // A 2xx reply must pass the strict session reader; its parse error is replaced with the client's
  // decode wording, as for the token reply.
  auto session = parse_session_json(answer.body);
  if (!session) return error(std::string(http::kDecodeErrorText));
  return std::move(*session);
}

Result<std::string> begin_social_login(const SocialLoginServices& services,
                                       const std::optional<std::string>& connection,
                                       const std::optional<std::string>& login_hint) {
  const AuthConfig config = load_auth_config();
  platform::TcpListener listener = TRY(bind_login_listener());
  // The URI names the port that actually bound, and the same string goes again into the token
  // exchange, which the authorization server compares with the one in the authorize request.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback";
  // Separate random draws feed the PKCE pair and the state; the callback wait is given the state
  // so the redirect can be matched to this request.
  const PkcePair pkce = make_pkce_pair(draw_random_32());
  const std::string state = base64url_unpadded(draw_random_32());
  const std::string url = build_authorize_url(config, redirect_uri, pkce.code_challenge, state, connection, login_hint);

  if (auto opened = services.open_browser(url); !opened) return error("could not open browser: " + opened.error());

  // The deadline starts once the browser has the link; the listener is closed when the wait ends, before any
  // request goes out.
  const CallbackTiming timing{std::chrono::steady_clock::now() + services.deadline};
  auto code = TRY(await_oauth_callback(std::move(listener), state, timing));
  // A successful wait without a code means the deadline passed.
  if (!code) return error("login timed out (no redirect within 5 minutes)");

  const TokenResponse tokens =
      TRY(exchange_code_for_tokens(*services.http, config, *code, redirect_uri, pkce.code_verifier));
  RiraveSession session = TRY(federated_login(*services.http, config, tokens.id_token));
  // The save uses the default LeaveCopy, so if the credential store refuses the session, the
  // mirror is left untouched and the sign-in fails with the store's error.
  TRY_STATUS(services.sessions->save(session));
  return encode_session_reply(std::move(session));
}

}  // namespace tavrin::auth
