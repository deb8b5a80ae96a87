#include "common/text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TrimUnicodeWhitespace, RemovesWhiteSpacePropertyCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\r\nabc\n", "abc"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                    // NBSP, ideographic space
      {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},          // line separator, thin space
      {"\xC2\x85mid\xE1\x9A\x80", "mid"},                // NEL, Ogham space mark
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // nor is a byte order mark
      {" \xFF ", "\xFF"},                                // invalid bytes stop the trim but are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
  }
}

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a" + r + "z"},
      {"\xC0\xAF", false, r + r},            // overlong '/'
      {"\xED\xA0\x80", false, r + r + r},    // surrogate half
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", false, r + r},            // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(UnicodeLower, UsesFullCaseMapping) {
  EXPECT_EQ(unicode_lower("C:\\PROGRAM FILES\\\xC3\x84pp"), "c:\\program files\\\xC3\xA4pp");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // capital I with dot above lowers to two code points
  EXPECT_EQ(unicode_lower(std::string("A\0B\0", 4)), std::string("a\0b\0", 4));  // text after a NUL is kept
  EXPECT_EQ(ascii_lower("AbC\xC3\x84"), "abc\xC3\x84");
}

}  // namespace
}  // namespace tavrin
