#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD, as paths and tool output are shown.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (special casings included); input must be valid UTF-8.
std::string unicode_lower(std::string_view text);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace tavrin
