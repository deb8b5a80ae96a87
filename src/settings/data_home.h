#pragma once

#include <filesystem>

namespace tavrin {

// ZELT_HOME (trimmed) when it is set to non-blank valid text, else the data directory (app_data_dir). Used by the
// session mirror, the refresh lock and the join flow; the interface zoom file does not follow it.
[[nodiscard]] std::filesystem::path data_home_dir();

}  // namespace tavrin
