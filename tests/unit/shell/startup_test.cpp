// Start-up's choice of the model server address: only a planned model server stands for a runtime.
#include "shell/startup.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

TEST(ModelServerAddress, SetOnlyWhenThePlanStartsAModelServer) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // installed beside the shell
    bool model_server;
  };
  const std::vector<Case> cases = {
      {"engine and model server", {"qz-engine/qz-engine", "ollama-runtime/ollama"}, true},
      {"engine without a model server program", {"qz-engine/qz-engine"}, false},
      {"nothing installed", {}, false},
  };
  testing::TempDir home;
  testing::ScopedEnv at_home("HOME", home.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir install;
    for (const auto& program : c.programs) install.write(program, "#!/bin/true\n");
    EXPECT_EQ(plan_has_model_server(build_stack_plan_in(install.path(), "http://127.0.0.1:5000", 5000, "qz-1")),
              c.model_server);
  }
}

}  // namespace
}  // namespace tavrin
