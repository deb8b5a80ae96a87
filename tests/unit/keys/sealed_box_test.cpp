/*
 * Tests sealed boxes built on libsodium's crypto_box_seal: raw sealing and opening, refusal of
 * short, tampered and foreign boxes, key-length checks, and the base64 wrappers for job input and
 * output. Boxes made by this code are opened with libsodium directly, and boxes made by libsodium
 * are opened with this code, so both directions stay compatible.
 */
#include "dormiq-core/keys/sealed_box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "common/base64.h"

namespace dormiq {
namespace {

struct KeyPair {
  std::vector<uint8_t> pub = std::vector<uint8_t>(crypto_box_PUBLICKEYBYTES);
  std::vector<uint8_t> sec = std::vector<uint8_t>(crypto_box_SECRETKEYBYTES);
};

KeyPair new_pair() {
  // sodium_init returns 0 on the first call and 1 when the library is already set up, so any
  // non-negative value is accepted on every call.
  EXPECT_GE(sodium_init(), 0);
  KeyPair pair;
  crypto_box_keypair(pair.pub.data(), pair.sec.data());
  return pair;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A box made by libsodium itself for the given public key.
std::vector<uint8_t> libsodium_seal(std::string_view text, const std::vector<uint8_t>& pub) {
  // A sealed box is always the plaintext plus crypto_box_SEALBYTES (48) bytes: a 32-byte one-time
  // public key followed by a 16-byte authentication tag.
  std::vector<uint8_t> sealed(text.size() + crypto_box_SEALBYTES);
  EXPECT_EQ(crypto_box_seal(sealed.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), pub.data()), 0);
  return sealed;
}

TEST(SealedBox, RoundTripsAndMatchesLibsodium) {
  const KeyPair node = new_pair();
  for (const std::string& text : {std::string(), std::string("job input"), std::string(5000, 'x')}) {
    SCOPED_TRACE(text.size());
    auto sealed = seal_output(bytes(text), node.pub);
    ASSERT_TRUE(sealed.has_value());
    // The empty text still yields 48 bytes, and 5000 bytes yield 5048.
    EXPECT_EQ(sealed->size(), text.size() + 48);
    auto opened = open_sealed_input(*sealed, node.sec);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, bytes(text));

    // Output sealed here opens with libsodium's opener, and a libsodium box opens here.
    std::vector<uint8_t> plain(text.size());
    EXPECT_EQ(crypto_box_seal_open(plain.data(), sealed->data(), sealed->size(), node.pub.data(), node.sec.data()), 0);
    EXPECT_EQ(plain, bytes(text));
    EXPECT_EQ(open_sealed_input(libsodium_seal(text, node.pub), node.sec), bytes(text));
  }
  // A fresh one-time key every time.
  EXPECT_NE(seal_output(bytes("same"), node.pub), seal_output(bytes("same"), node.pub));
}

TEST(SealedBox, RefusesShortTamperedAndForeignBoxes) {
  const KeyPair node = new_pair();
  const KeyPair other = new_pair();
  const std::vector<uint8_t> good = libsodium_seal("payload", node.pub);

  // 47 bytes is one byte less than the fixed overhead, so a box that short cannot even hold an
  // empty message.
  EXPECT_EQ(open_sealed_input(std::vector<uint8_t>(47, 0), node.sec).error(), SealError::UnsealFailed);
  EXPECT_EQ(open_sealed_input({}, node.sec).error(), SealError::UnsealFailed);
  // Index 0 is in the one-time public key, 32 is the first byte after it, 47 is the last overhead
  // byte, and the final index is in the ciphertext. A one-bit change in any of them must make
  // opening fail.
  for (size_t index : {size_t{0}, size_t{32}, size_t{47}, good.size() - 1}) {
    SCOPED_TRACE(index);
    auto tampered = good;
    tampered[index] ^= 0x01;
    EXPECT_EQ(open_sealed_input(tampered, node.sec).error(), SealError::UnsealFailed);
  }
  auto truncated = good;
  truncated.pop_back();
  EXPECT_EQ(open_sealed_input(truncated, node.sec).error(), SealError::UnsealFailed);
  // A box sealed to another key fails with the same UnsealFailed as a damaged one.
  EXPECT_EQ(open_sealed_input(libsodium_seal("payload", other.pub), node.sec).error(), SealError::UnsealFailed);
}

TEST(SealedBox, KeyLengthsAreCheckedFirst) {
  const KeyPair node = new_pair();
  const std::vector<uint8_t> good = libsodium_seal("payload", node.pub);
  for (size_t length : {size_t{31}, size_t{33}, size_t{0}}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> key(length, 7);
    EXPECT_EQ(open_sealed_input(good, key).error(), SealError::InvalidKeyLength);
    // The key check comes before the box is looked at, so even a short box reports the key.
    EXPECT_EQ(open_sealed_input(std::vector<uint8_t>(3), key).error(), SealError::InvalidKeyLength);
    EXPECT_EQ(seal_output(bytes("x"), key).error(), SealError::InvalidKeyLength);
  }
  EXPECT_EQ(seal_error_text(SealError::SealFailed), "seal failed");
  EXPECT_EQ(seal_error_text(SealError::UnsealFailed), "unseal failed");
  EXPECT_EQ(seal_error_text(SealError::InvalidKeyLength), "invalid key length");
}

TEST(SealedBox, JobInputAndOutputThroughBase64) {
  const KeyPair node = new_pair();
  const KeyPair stranger = new_pair();
  const KeyPair caller = new_pair();
  const std::string ciphertext = tavrin::encode_base64(libsodium_seal(R"({"prompt":"hi"})", node.pub));

  // The recipient key is only decoded: another key, or bytes of any length, still open with the node's own key.
  EXPECT_EQ(open_job_input(ciphertext, tavrin::encode_base64(stranger.pub), node.sec), bytes(R"({"prompt":"hi"})"));
  // "AAA=" decodes to only two bytes, yet opening still succeeds, because the recipient key is
  // only decoded and never used.
  EXPECT_TRUE(open_job_input(ciphertext, "AAA=", node.sec).has_value());
  EXPECT_FALSE(open_job_input(ciphertext, "AAA", node.sec).has_value());  // padding missing
  // Dropping the last base64 character breaks the ciphertext text, so the open fails whatever the
  // recipient key is.
  EXPECT_FALSE(open_job_input(ciphertext.substr(0, ciphertext.size() - 1), "", node.sec).has_value());
  EXPECT_FALSE(open_job_input(ciphertext, "", stranger.sec).has_value());

  auto sealed_b64 = seal_job_output("the answer", tavrin::encode_base64(caller.pub));
  ASSERT_TRUE(sealed_b64.has_value());
  auto sealed = tavrin::decode_base64(*sealed_b64);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open_sealed_input(*sealed, caller.sec), bytes("the answer"));
  EXPECT_FALSE(seal_job_output("x", "not base64").has_value());
  // The caller's key decodes here but is 31 bytes long, so sealing is refused.
  EXPECT_FALSE(seal_job_output("x", tavrin::encode_base64(std::vector<uint8_t>(31))).has_value());
}

}  // namespace
}  // namespace dormiq
