#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/forked_child.h"

namespace tavrin::testing {

// What a child process of the test sees at a folder.
enum class PrivateMount {
  ReadOnly,    // the folder itself, read-only: the one refusal that holds for root
  SmallTmpfs,  // an empty 256 KiB file system of its own
};

// Runs `body` in a forked child with a mount namespace of its own in which `folder` is mounted as asked; the
// mount is gone with the child. Root gets a plain mount namespace, so the body keeps root's rights as they are.
// Anyone else gets a user namespace around it, with their own user and group mapped to themselves: the body sees
// the test's files as its own, with the rights a namespace's owner has over them (it may remount the folder).
// Refused only when the system gives no such namespace; a mount that fails, and any other end of the child, is
// Failed. `before_namespace` runs first in the child; `bound` is in_forked_child's.
[[nodiscard]] ChildOutcome in_private_mount(const std::filesystem::path& folder, PrivateMount kind,
                                            const std::function<std::string()>& body,
                                            const std::function<void()>& before_namespace = {},
                                            std::chrono::milliseconds bound = kChildBound);

// Inside such a child: makes the folder's mount writable or read-only again, as another program with other
// rights would find it.
[[nodiscard]] bool remount_read_only(const std::filesystem::path& folder, bool read_only);

// Fills the file system that holds `folder` with one file until no byte more fits; false when it did not fill.
[[nodiscard]] bool fill_file_system(const std::filesystem::path& folder);

}  // namespace tavrin::testing
