#pragma once

// Text fields of the state files the shell writes hold plain ASCII without quotes or backslashes (state words,
// reasons, ids, versions), so the writers splice them unescaped; fuzzed fields are kept to that alphabet.

#include <string>

#include "fuzz_support.h"

namespace tavrin::fuzz {

inline std::string plain_ascii(std::string bytes) {
  for (char& c : bytes) {
    c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);  // ' ' .. '~'
    if (c == '"' || c == '\\') c = '_';
  }
  return bytes;
}

}  // namespace tavrin::fuzz
