#pragma once

#include <string>

namespace tavrin::testing {

// Runs `command` through the shell and returns its standard output; the wait status goes to `status` when given.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace tavrin::testing
