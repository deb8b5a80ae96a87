/*
 * Checks the padded standard base64 coder and the unpadded URL-safe coder in both directions on
 * fixed vectors, then how strictly the decoders parse, then sha256_hex on known digests. Lengths
 * follow from four characters per three bytes. For example, 32 bytes become 40 characters plus 3
 * for the last two bytes, padded to 44 or left at 43. 64 bytes become 84 plus 2, giving 86.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sha256.h"

namespace tavrin {
namespace {

// Copies the characters of text as raw bytes.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesBothFormsOfRfc4648) {
  struct Case {
    std::vector<uint8_t> input;
    std::string standard;
    std::string url;
  };
  // The last two rows use bytes that reach the two characters where the alphabets differ: + and /
  // in the standard form, - and _ in the URL-safe form.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {bytes("f"), "Zg==", "Zg"},
      {bytes("fo"), "Zm8=", "Zm8"},
      {bytes("foo"), "Zm9v", "Zm9v"},
      {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {{0xFF, 0xFF, 0xFF}, "////", "____"},
      {{0xFB, 0xEF}, "++8=", "--8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode_base64(c.input), c.standard);
    EXPECT_EQ(encode_base64url_unpadded(c.input), c.url);
    EXPECT_EQ(decode_base64(c.standard), c.input);
    EXPECT_EQ(decode_base64url_unpadded(c.url), c.input);
  }
  EXPECT_EQ(encode_base64(std::vector<uint8_t>(32, 0)).size(), 44u);
  EXPECT_EQ(encode_base64url_unpadded(std::vector<uint8_t>(32, 0)).size(), 43u);
  EXPECT_EQ(encode_base64url_unpadded(std::vector<uint8_t>(64, 0)).size(), 86u);
}

// Decoding is exact: padding must be present and complete, the unused low bits of the last
// character must be zero, and white space and the other alphabet are refused. The URL-safe decoder
// also refuses any padding, standard-only characters such as +, nonzero trailing bits and stray
// symbols.
TEST(Base64, StrictDecodingRefusesLooseText) {
  const std::vector<std::string> standard_refused = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // white space
      " Zm9v",    "Zm9v====",
      "--8=",  // URL-safe alphabet
      "Zm9v!",
  };
  for (const auto& text : standard_refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_base64(text).has_value());
  }
  for (const std::string text : {"Zg==", "++8", "Zh", "Zm9v!"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_base64url_unpadded(text).has_value());
  }
}

TEST(Sha256Hex, PublishedDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are hashed like any other byte.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
}  // namespace tavrin
