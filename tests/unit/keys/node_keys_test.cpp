/*
 * Tests node key derivation from two 32-byte secrets against published vectors, and checks that
 * generated keys are fresh and that re-deriving them from their private halves reproduces them. It
 * also tests building a signing key from sign_private, the error texts, and padded standard
 * base64. from_hex and array_of turn the hex vectors into the vectors and arrays the key functions
 * take.
 */
#include "dormiq-core/keys/node_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace dormiq {
namespace {

// Parses hex into bytes: the buffer has room for half the characters and is cut back to the length
// sodium_hex2bin reports. Bad hex fails the current test through EXPECT_EQ.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  out.resize(length);
  return out;
}

// Copies at most 32 bytes and zero-fills the rest, so shorter input is padded and longer input is
// truncated.
std::array<std::uint8_t, 32> array_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

// RFC 8032 section 7.1, test 1.
const auto kEdSeed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const auto kEdPublic = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kEdEmptySignature = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

TEST(NodeKeyDerivation, PublicKeysFollowTheRfcVectors) {
  // RFC 7748 section 6.1: Alice's and Bob's secrets times the base point. Alice's first byte (0x77) is changed by
  // clamping, so a derivation that stored the clamped secret would show here.
  struct Case {
    const char* name;
    std::string box_secret;
    std::string box_public;
  };
  const Case cases[] = {
      {"alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = array_of(from_hex(c.box_secret));
    const auto seed = array_of(kEdSeed);
    const NodeKeys keys = node_keys_from_secrets(secret, seed);
    // box_private must keep the secret exactly as given, not a clamped copy.
    EXPECT_EQ(keys.box_private, from_hex(c.box_secret));
    EXPECT_EQ(keys.box_public, from_hex(c.box_public));
    // sign_private stores the 32-byte seed itself, and sign_public is derived from it.
    EXPECT_EQ(keys.sign_private, kEdSeed);
    EXPECT_EQ(keys.sign_public, kEdPublic);
  }
}

TEST(NodeKeyDerivation, GeneratedKeysAreFreshAndConsistent) {
  auto first = generate_node_keys();
  auto second = generate_node_keys();
  ASSERT_TRUE(first && second);
  for (const auto* key : {&first->box_private, &first->box_public, &first->sign_private, &first->sign_public})
    EXPECT_EQ(key->size(), kNodeKeyBytes);
  EXPECT_NE(first->box_private, second->box_private);
  EXPECT_NE(first->sign_private, second->sign_private);
  EXPECT_NE(first->box_private, first->sign_private);  // two separate draws
  // Deriving again from the two private halves must rebuild all four fields, so the generated
  // public keys belong to their private keys.
  EXPECT_EQ(node_keys_from_secrets(array_of(first->box_private), array_of(first->sign_private)), *first);
}

TEST(NodeSigningKey, ExpandsAThirtyTwoByteSeedOnly) {
  NodeKeys keys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2), kEdSeed,
                std::vector<std::uint8_t>(32, 9)};  // sign_public deliberately not the seed's
  // The key is built from sign_private alone. The mismatching sign_public is ignored, so the
  // public key and signature still come from the seed.
  auto key = node_signing_key(keys);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), kEdPublic);
  const auto signature = key->sign({});
  EXPECT_EQ(std::vector<std::uint8_t>(signature.begin(), signature.end()), kEdEmptySignature);

  // Every length other than 32, empty and over-long alike, is refused with InvalidKeyLength.
  for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    keys.sign_private.assign(length, 7);
    auto refused = node_signing_key(keys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SealError::InvalidKeyLength);
    EXPECT_EQ(seal_error_text(refused.error()), "invalid key length");
  }
}

TEST(ErrorTexts, AreTheDisplayedOnes) {
  EXPECT_EQ(KeysError::invalid_stored_keys().display(), "invalid stored keys");
  EXPECT_EQ(KeysError::unavailable("no home dir").display(), "keystore unavailable: no home dir");
  EXPECT_EQ(seal_error_text(SealError::SealFailed), "seal failed");
  EXPECT_EQ(seal_error_text(SealError::UnsealFailed), "unseal failed");
}

TEST(EncodeBase64Padded, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The 0xFF and 0xFB,0xEF rows reach the top of the alphabet, where standard base64 uses '/' and
  // '+'. One or two leftover bytes give "==" or "=" padding.
  const Case cases[] = {
      {{}, ""},
      {{0xFF, 0xFF, 0xFF}, "////"},
      {{0xFB, 0xEF}, "++8="},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_base64_padded(c.bytes), c.text);
  }
  const std::string key = encode_base64_padded(kEdPublic);
  EXPECT_EQ(key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // 32 bytes make 11 groups of four characters, with one '=' for the partial last group, so the
  // key is 44 characters.
  EXPECT_EQ(key.size(), 44u);
}

}  // namespace
}  // namespace dormiq
