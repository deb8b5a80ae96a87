/*
 * Makes untrusted text fit to show on a terminal and writes it to stderr as one prefixed line.
 * escape_control_characters turns control characters into visible escapes. log_line adds the
 * "[tavrin] " prefix, escapes the text and ends the line with a newline before writing it.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/log_escape.h"

namespace tavrin {

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: terminals that take 8-bit controls read U+009B as the start of an escape sequence.
      const auto low = static_cast<unsigned char>(text[++i]);
      out.append("\\u00").push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line.append("[tavrin] ").append(escape_control_characters(text)).push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  // write(2) may accept only part of the line, so the rest is written in further calls until done;
  // on EINTR the same bytes are tried again.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing stderr
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin
