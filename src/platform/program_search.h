#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// The first executable regular file called `name` in the folders of PATH, as read at the time of the call.
// Empty and relative PATH entries are skipped, so nothing is run from the current folder by accident; the answer
// is always an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

}  // namespace tavrin::platform
