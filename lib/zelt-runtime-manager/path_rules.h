#pragma once

#include <string>
#include <string_view>

namespace zelt::runtime {

// The one comparison form of executable paths: separators folded to '\', the "\\?\" long-path prefix
// removed, full Unicode lower case. Invalid UTF-8 is replaced by U+FFFD first.
std::string normalize_path(std::string_view path);

// True when `path` is `folder` itself or lies anywhere below it (after normalising both).
bool path_is_within(std::string_view path, std::string_view folder);

// True when `path` lies directly in `folder` (not in a sub-folder).
bool is_bundle_main_program(std::string_view path, std::string_view folder);

}  // namespace zelt::runtime
