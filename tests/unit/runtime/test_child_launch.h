#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zelt-runtime-manager/runtime_lock.h"

namespace zelt::runtime {

// The test child started as a side process on port 9000 (nothing listens there: the tests only need the lock).
inline SidecarLaunch test_child_launch(std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
  SidecarLaunch launch;
  launch.program = TEST_CHILD_PATH;
  launch.args = std::move(args);
  launch.env = std::move(env);
  launch.binary_path = TEST_CHILD_PATH;
  launch.app_version = "0.1.0";
  launch.health_path = "/health";
  launch.port = 9000;
  return launch;
}

}  // namespace zelt::runtime
