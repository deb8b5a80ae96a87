/*
 * Table-driven checks of the sign-in request helpers: unpadded base64url encoding, the verifier
 * and challenge pair derived from 32 random bytes, percent-encoding, the assembled authorize URL,
 * and the configuration read from environment variables. Each row is tagged with SCOPED_TRACE so a
 * failing case names itself. The environment tests hold ScopedEnv guards that set a variable, or
 * leave it unset when given nullopt, so the control-plane value stays in force while each row
 * replaces the other variables.
 */
#include "auth/authorize_request.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/scoped_env.h"

namespace tavrin::auth {
namespace {

using testing::ScopedEnv;

// Copies the characters of text as bytes so cases can be written as literals; an empty view gives
// an empty vector.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  };
  // Lengths 0 through 4 cover every remainder of the length modulo 3: one leftover byte becomes
  // two characters and two leftover bytes become three, with no '=' appended. So "foob" gives four
  // characters for "foo" plus two for "b".
  const std::vector<Case> cases = {
      {{}, ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {{0xFB, 0xFF, 0xBF}, "-_-_"},  // the two characters where base64url differs from base64
      {{0x00, 0x10, 0x83}, "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64url_unpadded(c.in), c.out);
  }
}

TEST(PkcePair, MatchesTheKnownVectors) {
  struct Case {
    std::array<uint8_t, 32> random;
    std::string verifier;
    std::string challenge;
  };
  // counting holds the bytes 0 through 31, giving a second vector beside the published one.
  std::array<uint8_t, 32> counting{};
  std::iota(counting.begin(), counting.end(), uint8_t{0});
  const std::vector<Case> cases = {
      // RFC 7636, appendix B.
      {{116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
        22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121},
       "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
      {counting, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "6oZqdX5MOLq_qBJ8vppAnT4fk6AP8UiP9zX8-Rev_9A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verifier);
    const PkcePair pair = make_pkce_pair(c.random);
    EXPECT_EQ(pair.code_verifier, c.verifier);
    EXPECT_EQ(pair.code_challenge, c.challenge);
  }
}

// Two draws that differ are the only check on randomness here; the pair built from the first is
// then checked for shape alone.
TEST(PkcePair, FreshDrawsGiveDistinctVerifiersOfTheUrlAlphabet) {
  const auto first = draw_random_32();
  const auto second = draw_random_32();
  EXPECT_NE(first, second);
  const PkcePair pair = make_pkce_pair(first);
  // 32 bytes encode to 43 characters without padding: 30 bytes give 40, and the last 2 give 3. The
  // challenge has the same length, which fits a 32-byte digest.
  EXPECT_EQ(pair.code_verifier.size(), 43u);
  EXPECT_EQ(pair.code_challenge.size(), 43u);
  EXPECT_EQ(pair.code_verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only letters, digits and -._~ pass through. Every other byte becomes % and two uppercase hex
  // digits, including space, '+', '@', the sub-delimiters and each byte of a multi-byte character.
  // The last row is built with an explicit length so its NUL byte is kept.
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"openid profile", "openid%20profile"},
      {"http://127.0.0.1:8902/callback", "http%3A%2F%2F127.0.0.1%3A8902%2Fcallback"},
      {"a+b@c.co", "a%2Bb%40c.co"},
      {"\xC3\xA9", "%C3%A9"},
      {"*!'()", "%2A%21%27%28%29"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
}

TEST(AuthorizeUrl, PutsParametersInTheFixedOrder) {
  const AuthConfig config{"tenant.example.com", "abcDEF123", "https://id", "https://cp", std::string(kAuthScopes)};
  // The expected prefix fixes the order: response_type, client_id, redirect_uri, scope,
  // code_challenge, code_challenge_method, state. Connection and login_hint may only follow it.
  const std::string base =
      "https://tenant.example.com/authorize?response_type=code&client_id=abcDEF123"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8903%2Fcallback&scope=openid%20profile%20email%20offline_access"
      "&code_challenge=CH_-1&code_challenge_method=S256&state=ST-_2";
  struct Case {
    std::string name;
    std::optional<std::string> connection;
    std::optional<std::string> hint;
    std::string tail;
  };
  // An empty string counts the same as an absent value, so that parameter is left out; a hint is
  // percent-encoded like any other value.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"connection only", "google-oauth2", std::nullopt, "&connection=google-oauth2"},
      {"connection and hint", "email", "a+b@c.co", "&connection=email&login_hint=a%2Bb%40c.co"},
      {"empty connection", "", "x@y.z", "&login_hint=x%40y.z"},
      {"empty hint", "apple", "", "&connection=apple"},
      {"non-ASCII hint", std::nullopt, "\xC3\xA9l\xC3\xA9", "&login_hint=%C3%A9l%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_authorize_url(config, "http://127.0.0.1:8903/callback", "CH_-1", "ST-_2", c.connection, c.hint),
              base + c.tail);
  }
}

TEST(AuthorizeUrl, InsertsTheDomainVerbatimEvenWhenEmpty) {
  // No check is made on the domain: an empty one yields three slashes after "https:".
  AuthConfig config{"", "c", "", "", std::string(kAuthScopes)};
  EXPECT_TRUE(build_authorize_url(config, "r", "x", "y", std::nullopt, std::nullopt)
                  .starts_with("https:///authorize?response_type=code&client_id=c&"));
}

TEST(LoadAuthConfig, TakesVariablesVerbatimAndFallsBack) {
  struct Case {
    std::string name;
    std::optional<std::string> domain, client, identity;
    AuthConfig expected;
  };
  const std::string cp = "https://cp.example";
  // Values are taken exactly as set, with spaces and a trailing slash kept, and an empty variable
  // stays empty instead of falling back. Only an unset variable, or one that is not valid UTF-8,
  // takes the default. The identity URL defaults to the control-plane URL.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt,
       {std::string(kDefaultAuthDomain), std::string(kDefaultAuthClientId), cp, cp, std::string(kAuthScopes)}},
      {"all set, spaces and slash kept", "t.example", "cid", " https://id.example/ ",
       {"t.example", "cid", " https://id.example/ ", cp, std::string(kAuthScopes)}},
      {"empty values stay empty", "", "", "", {"", "", "", cp, std::string(kAuthScopes)}},
      {"not UTF-8 counts as unset", "\xFF", "ok", std::nullopt,
       {std::string(kDefaultAuthDomain), "ok", cp, cp, std::string(kAuthScopes)}},
  };
  // Set once outside the loop, so every row sees cp both as the control-plane URL and as the
  // identity fallback.
  ScopedEnv quarn("QZ_QUARN_URL", cp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv domain("QZ_AUTH0_DOMAIN", c.domain);
    ScopedEnv client("QZ_AUTH0_CLIENT_ID", c.client);
    ScopedEnv identity("QZ_IDENTITY_URL", c.identity);
    const AuthConfig got = load_auth_config();
    EXPECT_EQ(got.domain, c.expected.domain);
    EXPECT_EQ(got.client_id, c.expected.client_id);
    EXPECT_EQ(got.identity_url, c.expected.identity_url);
    EXPECT_EQ(got.control_plane_url, c.expected.control_plane_url);
    EXPECT_EQ(got.scopes, c.expected.scopes);
  }
}

TEST(LoadAuthConfig, ReadsTheControlPlaneAgainAtEveryLoad) {
  // The identity variable is left unset so identity_url falls back to the control-plane value;
  // changing that value between loads shows it is not cached.
  ScopedEnv identity("QZ_IDENTITY_URL", std::nullopt);
  ScopedEnv quarn("QZ_QUARN_URL", "https://first.example");
  EXPECT_EQ(load_auth_config().identity_url, "https://first.example");
  quarn.set("https://second.example");
  EXPECT_EQ(load_auth_config().identity_url, "https://second.example");
}

}  // namespace
}  // namespace tavrin::auth
