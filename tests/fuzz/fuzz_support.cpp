/*
 * Gives the harnesses their shared failure report, input excerpts and a per-process scratch
 * folder. The folder is made lazily on first use, removed at exit by the process that made it, and
 * can also serve as HOME.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tavrin::fuzz {

// Prints the failed condition and its detail to stderr, then aborts, so any engine records a
// crash.
void fail(std::string_view check, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n  %.*s\n", static_cast<int>(check.size()), check.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 200;
  std::string out;
  // Keeps at most 200 bytes; printable ASCII stays as is and any other byte becomes \xNN, so "a\n"
  // gives "a\x0a".
  for (char c : text.substr(0, kMax)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

namespace {

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place; failure aborts.
    if (!::mkdtemp(pattern.data())) fail("mkdtemp", pattern);
    path = pattern;
  }
  ~Scratch() {
    // Forked engines share the object; only the process that made the folder removes it.
    if (::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  pid_t owner = ::getpid();
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  // Made on the first call and destroyed at exit, which removes the folder.
  static const Scratch scratch;
  return scratch.path;
}

void use_scratch_home() {
  // The lambda runs once; a failed setenv is reported on every later call.
  static const bool done = [] {
    const auto home = scratch_dir() / "home";
    std::filesystem::create_directories(home);
    return ::setenv("HOME", home.c_str(), 1) == 0;
  }();
  if (!done) fail("setenv HOME", scratch_dir().string());
}

}  // namespace tavrin::fuzz
