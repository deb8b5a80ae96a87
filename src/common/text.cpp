/*
 * Byte-level UTF-8 helpers built on one strict decoder, decode_at, which each scanning function
 * here uses to step through text. Trimming walks forward from the start and backward from the end,
 * one code point at a time, checking each against the White_Space list. Validation and lossy
 * repair advance by each decoded length. Lower-casing is handed to GLib piece by piece, and ASCII
 * lowering changes single bytes only.
 */
#include "common/text.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tavrin {
namespace {

// The White_Space property list of the Unicode character database.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace)
    if (w == c) return true;
  return false;
}

struct Decoded {
  char32_t code_point;
  size_t length;
};

// Strict decoder: rejects overlong forms, surrogates and values above U+10FFFF.
std::optional<Decoded> decode_at(std::string_view s, size_t i) {
  // The caller must pass i < s.size(). Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 with
  // length 2, while the overlong C0 80 decodes to 0 and fails the `min` test below.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A lone continuation byte (80 to BF) or a lead byte of F8 and above starts no sequence.
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

// Length of the last code point ending at `end`, or 0 when the tail is not valid UTF-8.
size_t last_code_point_length(std::string_view s, size_t end, char32_t& cp) {
  // Tries 1 to 4 bytes back, and a decode must end exactly at `end`, so a lead byte whose sequence
  // would run past `end` is not taken.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = decode_at(s, end - len);
    if (d && d->length == len) {
      cp = d->code_point;
      return len;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  // Stops at the first byte that does not decode, so invalid UTF-8 at either end is kept, not
  // trimmed.
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  size_t end = text.size();
  while (end > begin) {
    char32_t cp = 0;
    size_t len = last_code_point_length(text, end, cp);
    if (len == 0 || !is_white_space(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (auto d = decode_at(bytes, i)) {
      out.append(bytes.substr(i, d->length));
      i += d->length;
    } else {
      // One U+FFFD per rejected byte: a truncated E2 82 at the end becomes two replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // GLib stops at a NUL byte even when given a length, so each NUL-separated piece is lowered on its own.
  std::string out;
  for (size_t start = 0;;) {
    const size_t nul = text.find('\0', start);
    const std::string_view piece = text.substr(start, nul == std::string_view::npos ? nul : nul - start);
    gchar* lowered = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
    // A null result from GLib leaves that piece out of the output.
    if (lowered) out += lowered;
    g_free(lowered);
    if (nul == std::string_view::npos) return out;
    // The NUL itself is put back between the lowered pieces: "A\0B" gives "a\0b".
    out += '\0';
    start = nul + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tavrin
