/*
 * Finds the first regular, executable file called `name` in the absolute folders of PATH, walking
 * them in order. An empty name, a name holding a slash, or an unset PATH yields nothing.
 */
#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrin::platform {

std::optional<std::filesystem::path> find_program_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Relative and empty entries are skipped, so the current folder is never searched.
    if (dir.starts_with('/')) {
      const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tavrin::platform
