#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrin {

// Deepest nesting of arrays and objects the shell accepts in any JSON it reads. Every record it stores or is sent
// is a few levels deep; the limit exists because copying, writing or comparing a value recurses once per level,
// so a value nested far deeper (a hostile page, a damaged file) would exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Largest JSON text read at all; a report of several megabytes still fits.
inline constexpr std::size_t kMaxJsonBytes = 64 * 1024 * 1024;

struct JsonReadLimits {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_bytes = kMaxJsonBytes;
};

struct JsonDocument {
  nlohmann::json value;
  // Keys of the top-level object that appeared more than once (the value keeps the last), in the order their
  // repeats were met. Readers of fixed records refuse a repeat; the generic parser would hide it.
  std::vector<std::string> repeated_top_level_keys;
};

// Parses one JSON text (strict: nothing but white space after the value) without ever building a value deeper
// than `limits.max_depth` or reading a text longer than `limits.max_bytes`. The error is the parser's own message
// for a syntax error, "JSON nesting deeper than 128 levels" or "JSON text longer than N bytes".
[[nodiscard]] Result<JsonDocument> read_json_document(std::string_view text, const JsonReadLimits& limits = {});
[[nodiscard]] Result<nlohmann::json> read_json(std::string_view text, const JsonReadLimits& limits = {});

}  // namespace tavrin
