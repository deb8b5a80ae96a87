#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tavrin::platform {

// The path the running program was started from. When its file has been replaced or removed since (a package
// upgrade does this), still that path, without the " (deleted)" the system then adds to it.
[[nodiscard]] Result<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// The program file that starting the program again would run: the running file itself, or the executable file that
// has taken its place at executable_path(). Fails when the file was removed and no executable file took its place.
[[nodiscard]] Result<std::filesystem::path> executable_file();
// The same for process `pid` of this user.
[[nodiscard]] Result<std::filesystem::path> executable_file_of(uint32_t pid);

// $HOME, else the password database; absent when neither names a folder.
std::optional<std::filesystem::path> home_dir();

}  // namespace tavrin::platform
