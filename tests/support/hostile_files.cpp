/*
 * Builds the things a hostile or unlucky user can leave where a small file is expected, keeps them
 * in one fixed table for parameterized cases, and measures the process's resident memory so a test
 * can check that reading such a file stayed small. make_hostile_file clears the path before
 * building, so cases can be laid one after another at the same place. resident_bytes and
 * sanitizer_memory_slack are meant to be used together, the slack added to the allowed growth.
 */
#include "support/hostile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace tavrin::testing {
namespace fs = std::filesystem;

// A function-local static: built on the first call, and every later call returns the same vector.
const std::vector<HostileCase>& hostile_files() {
  static const std::vector<HostileCase> kCases = {
      {HostileFile::Fifo, "fifo"},
      {HostileFile::LinkToDevZero, "link to /dev/zero"},
      {HostileFile::Huge, "100 MB file"},
      {HostileFile::Unreadable, "mode 000"},
      {HostileFile::Directory, "directory"},
      {HostileFile::DanglingLink, "dangling link"},
      {HostileFile::LinkToFifo, "link to a FIFO"},
      {HostileFile::LinkToDirectory, "link to a folder"},
  };
  return kCases;
}

void make_hostile_file(HostileFile kind, const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  // Whatever an earlier case left at the path goes first, a folder included, because mkfifo and
  // create_symlink fail on a name that exists; the error code keeps a missing path from throwing.
  fs::remove_all(path, ec);
  // Throws a runtime_error naming the call and the path, such as "mkfifo <path>".
  auto fail = [&](const char* what) { throw std::runtime_error(std::string(what) + " " + path.string()); };
  switch (kind) {
    case HostileFile::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo");
      return;
    case HostileFile::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      return;
    case HostileFile::Huge: {
      // Sparse: 100 MB that cost nothing on disk, but a reader that takes it all pays for every byte.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) fail("open");
      // Checked only after close, so the descriptor is closed on both outcomes; 100L * 1024 * 1024
      // is 104857600 bytes.
      const bool sized = ::ftruncate(fd, 100L * 1024 * 1024) == 0;
      ::close(fd);
      if (!sized) fail("ftruncate");
      return;
    }
    case HostileFile::Unreadable:
      // Not JSON either: root (CI may run as root) reads past mode 000, and the outcome must not depend on it.
      std::ofstream(path) << "not json";
      if (::chmod(path.c_str(), 0) != 0) fail("chmod");
      return;
    case HostileFile::Directory:
      fs::create_directory(path);
      return;
    case HostileFile::DanglingLink:
      fs::create_symlink(path.parent_path() / "missing-target", path);
      return;
    case HostileFile::LinkToFifo: {
      fs::path fifo = path;
      // Appended to the whole name: "a.json" gets "a.json.fifo"; remove_all above cleared only the
      // path itself, so the old FIFO is removed here.
      fifo += ".fifo";
      fs::remove(fifo, ec);
      if (::mkfifo(fifo.c_str(), 0600) != 0) fail("mkfifo");
      fs::create_symlink(fifo, path);
      return;
    }
    case HostileFile::LinkToDirectory: {
      fs::path folder = path;
      folder += ".folder";
      // create_directories accepts a folder left by an earlier run.
      fs::create_directories(folder);
      fs::create_symlink(folder, path);
      return;
    }
  }
}

fs::path make_link_chain(const fs::path& folder, const fs::path& target) {
  constexpr int kLinks = 45;
  // Link texts are relative, so each resolves inside `folder`: hop-1 names "hop-2" up to hop-44
  // naming "hop-45", 44 links.
  for (int hop = 1; hop < kLinks; ++hop)
    fs::create_symlink("hop-" + std::to_string(hop + 1), folder / ("hop-" + std::to_string(hop)));
  fs::create_symlink(target, folder / ("hop-" + std::to_string(kLinks)));
  return folder / "hop-1";
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // statm's first two fields are the total size and the resident set, both in pages; a failed read
  // leaves 0.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t sanitizer_memory_slack() {
#if defined(__SANITIZE_ADDRESS__)
  // 320 << 20 is 320 MiB, above the 256 MiB quarantine.
  return size_t{320} << 20;
#else
  return 0;
#endif
}

}  // namespace tavrin::testing
