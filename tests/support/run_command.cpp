/*
 * Runs a shell command with popen, collects its whole standard output in 4096-byte chunks and
 * reports pclose's wait status, or -1 when the pipe could not be opened.
 */
#include "support/run_command.h"

#include <array>
#include <cstdio>

namespace tavrin::testing {

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

}  // namespace tavrin::testing
