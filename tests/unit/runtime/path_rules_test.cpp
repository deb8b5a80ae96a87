/*
 * Table tests of normalize_path and of the two folder predicates built on it. normalize_path turns
 * '/' into '\\', drops the long-path prefix in either slash form and lowercases, so paths from
 * both platforms compare in one form. path_is_within and is_bundle_main_program check a path
 * against a folder.
 */
#include "zelt-runtime-manager/path_rules.h"

#include <gtest/gtest.h>

namespace zelt::runtime {
namespace {

TEST(NormalizePath, FoldsSeparatorsPrefixAndCase) {
  struct Case {
    std::string in, out;
  };
  // Non-ASCII letters are lowercased too, a stray byte is replaced rather than dropped, and empty
  // text stays empty.
  const std::vector<Case> cases = {
      {"//?/C:/Program Files/Tavrin/QZ-Engine.EXE", "c:\\program files\\tavrin\\qz-engine.exe"},
      {"\\\\?\\C:\\App\\x", "c:\\app\\x"},
      {"/opt/Tavrin/ollama-runtime/ollama", "\\opt\\tavrin\\ollama-runtime\\ollama"},
      {"/home/\xC3\x84gir/B\xC3\x9C" "CHER", "\\home\\\xC3\xA4gir\\b\xC3\xBC" "cher"},
      {"/bad/\xFF/x", "\\bad\\\xEF\xBF\xBD\\x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in), c.out);
  }
}

TEST(PathRules, WithinAndDirectlyIn) {
  struct Case {
    std::string path, folder;
    bool within, directly_in;
  };
  // Trailing and doubled separators on the folder are ignored. The folder itself is within but not
  // directly in. A sibling that shares a prefix, as with Apple, is not within. Directly in means
  // one level below. An empty folder, one made only of separators, or an empty path matches
  // nothing.
  const std::vector<Case> cases = {
      {"C:\\App\\bin\\x.exe", "c:\\app\\", true, false},
      {"C:/App/x.exe", "C:\\APP", true, true},
      {"C:\\Apple\\x.exe", "C:\\App", false, false},
      {"C:\\App", "C:\\App\\\\", true, false},
      {"/opt/tavrin/tavrin", "/opt/tavrin", true, true},
      {"/opt/tavrin/qz-engine/qz-engine", "/opt/tavrin/", true, false},
      {"/opt/tavrin-old/tavrin", "/opt/tavrin", false, false},
      {"/opt/tavrin/x", "", false, false},
      {"/opt/tavrin/x", "\\\\\\", false, false},
      {"", "/opt/tavrin", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within);
    EXPECT_EQ(is_bundle_main_program(c.path, c.folder), c.directly_in);
  }
}

}  // namespace
}  // namespace zelt::runtime
