#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tavrin::platform {

// The running program file.
[[nodiscard]] Result<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// $HOME, else the password database; absent when neither names a folder.
std::optional<std::filesystem::path> home_dir();

}  // namespace tavrin::platform
