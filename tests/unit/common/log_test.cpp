#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/log_escape.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

TEST(EscapeControlCharacters, ControlsBecomeVisibleAndTextStays) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text, 100% ok", "plain text, 100% ok"},
      {"line\nforged [tavrin] line", "line\\nforged [tavrin] line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"csi \xc2\x9b"
       "2J, nbsp \xc2\xa0",
       "csi \\u009b2J, nbsp \xc2\xa0"},
      {"utf-8 kept: \xe2\x80\x94 \xe2\x86\x92 \xc3\xa9", "utf-8 kept: \xe2\x80\x94 \xe2\x86\x92 \xc3\xa9"},
      {"invalid \xff\xc2 bytes kept", "invalid \xff\xc2 bytes kept"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_control_characters(c.text), c.escaped);
  }
}

// Points stderr at a file for the scope, so what log_line writes can be read back.
class CapturedStderr {
 public:
  CapturedStderr() : file_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return testing::read_text(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(LogLine, OutsideTextCannotForgeALineOrReachTheTerminal) {
  CapturedStderr captured;
  const std::string server_text = "model not found\n[tavrin] models: converged\x1b]0;owned\x07";
  log_fmt("models: pull failed ({}) — the app still works", server_text);
  EXPECT_EQ(captured.text(),
            "[tavrin] models: pull failed (model not found\\n[tavrin] models: converged\\x1b]0;owned\\x07) — the app "
            "still works\n");
}

}  // namespace
}  // namespace tavrin
