#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::testing {

// What a child process of the test sees at a folder.
enum class PrivateMount {
  ReadOnly,    // the folder itself, read-only: the one refusal that holds for root
  SmallTmpfs,  // an empty 256 KiB file system of its own
};

// Runs `body` in a forked child with a mount namespace of its own in which `folder` is mounted as asked. The
// child's answer comes back through a pipe; none when the child could not have its own mount namespace (or
// did not finish). The mount is gone with the child.
[[nodiscard]] std::optional<std::string> in_private_mount(const std::filesystem::path& folder, PrivateMount kind,
                                                          const std::function<std::string()>& body);

// Inside such a child: makes the folder's mount writable or read-only again, as another program with other
// rights would find it.
[[nodiscard]] bool remount_read_only(const std::filesystem::path& folder, bool read_only);

// Fills the file system that holds `folder` with one file until no byte more fits; false when it did not fill.
[[nodiscard]] bool fill_file_system(const std::filesystem::path& folder);

}  // namespace tavrin::testing
