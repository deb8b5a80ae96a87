#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Control characters as visible escapes: "\n", "\r", "\t", other C0 bytes and DEL as "\x1b" style, C1 code points
// (U+0080..U+009F) as "\u009b" style. Every other byte, invalid UTF-8 included, is kept as it is. log_line runs
// every line through it: lines carry text from servers, tools, files and other processes, and a newline or a
// terminal escape in it must neither forge a line nor drive the reader's terminal.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

}  // namespace tavrin
