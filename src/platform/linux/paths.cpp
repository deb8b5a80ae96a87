#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/sys_error.h"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path in a process's "exe" link. Once the file is unlinked the kernel appends " (deleted)" to it; a program
// whose file name really ends so is told apart by the file at the literal path being the running one.
Result<fs::path> started_from(const fs::path& exe_link) {
  std::error_code ec;
  fs::path p = fs::read_symlink(exe_link, ec);
  if (ec) return error("readlink: " + ec.message());
  const std::string& text = p.native();
  if (!text.ends_with(kDeletedMark)) return p;
  struct stat running {};
  struct stat literal {};
  if (::stat(exe_link.c_str(), &running) == 0 && ::stat(text.c_str(), &literal) == 0 && same_file(running, literal))
    return p;
  return fs::path(text.substr(0, text.size() - kDeletedMark.size()));
}

}  // namespace

Result<fs::path> executable_path() { return started_from("/proc/self/exe"); }

Result<fs::path> executable_file_of(uint32_t pid) {
  const fs::path exe_link = "/proc/" + std::to_string(pid) + "/exe";
  const fs::path path = TRY(started_from(exe_link));
  struct stat running {};
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0) {
    if (::stat(exe_link.c_str(), &running) == 0 && same_file(running, now)) return path;
    // What an upgrade put in its place.
    if (S_ISREG(now.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return error("the program file " + path.string() + " was removed while running and no program took its place");
}

Result<fs::path> executable_file() { return executable_file_of(static_cast<uint32_t>(::getpid())); }

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace tavrin::platform
