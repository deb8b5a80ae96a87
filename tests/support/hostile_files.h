#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// What a hostile or unlucky user can leave where the shell expects one of its small files.
enum class HostileFile { Fifo, LinkToDevZero, Huge, Unreadable, Directory, DanglingLink, LinkToFifo, LinkToDirectory };

struct HostileCase {
  HostileFile kind;
  std::string_view name;  // for SCOPED_TRACE
};

// Every kind, in a fixed order, for tables of cases.
const std::vector<HostileCase>& hostile_files();

// Puts `kind` at `path` (its folder created): a FIFO with no writer, a link to /dev/zero, a sparse 100 MB
// regular file, a mode-000 regular file that is not JSON, a folder, a link to a missing file, or a link to a FIFO
// or a folder beside it ("<name>.fifo", "<name>.folder"). Throws when it cannot.
void make_hostile_file(HostileFile kind, const std::filesystem::path& path);

// A chain of 45 links in `folder`, "hop-1" to "hop-45", the last naming `target` (as a link's text): more than the
// kernel follows (40). Returns the first link. Throws when it cannot.
std::filesystem::path make_link_chain(const std::filesystem::path& folder, const std::filesystem::path& target);

// The process's resident set, in bytes, from /proc/self/statm; for checks that a read stayed small.
size_t resident_bytes();

// Room to add to such a check in a sanitized build: AddressSanitizer keeps freed memory in its quarantine (256 MiB
// by default) and pads every allocation, so there the resident size only shows growth well beyond that.
size_t sanitizer_memory_slack();

}  // namespace tavrin::testing
