// scripts/setup.sh against stand-ins of the tools it calls. Only the stand-ins are on its PATH, so no run of the
// test installs anything, whoever runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

void write_tool(const testing::TempDir& dir, const std::string& name, const std::string& script) {
  const fs::path tool = dir.write("bin/" + name, "#!/bin/bash\n" + script);
  fs::permissions(tool, fs::perms::owner_all);
}

// Installs what is missing, through sudo when not root; where neither root nor sudo can, names the packages and
// root's command instead of failing on a missing sudo. Quiet when nothing is missing.
TEST(SetupScript, InstallsWhatIsMissingOrSaysWhatRootMustRun) {
  struct Case {
    const char* name;
    const char* uid;
    bool sudo;                // a sudo on the PATH
    const char* missing;      // packages dpkg does not report installed
    int status;
    std::string output;       // stdout and stderr
    std::string installs;     // the calls of apt-get, one a line
  };
  const std::string two = "libgtest-dev xvfb";
  const Case cases[] = {
      {"nothing missing", "1000", false, "", 0, "", ""},
      {"not root, no sudo", "1000", false, "xvfb libgtest-dev", 1,
       "setup: missing packages: " + two + "\nsetup: sudo is not installed; as root, run: apt-get update && "
       "apt-get install --no-install-recommends " + two + "\n",
       ""},
      {"not root, with sudo", "1000", true, "xvfb libgtest-dev", 0, "setup: installing " + two + "\n",
       "sudo apt-get update -qq\nsudo apt-get install -y -qq --no-install-recommends " + two + "\n"},
      {"root", "0", true, "xvfb libgtest-dev", 0, "setup: installing " + two + "\n",
       "apt-get update -qq\napt-get install -y -qq --no-install-recommends " + two + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // dpkg-query -W -f='${Status}' PACKAGE: a missing package prints nothing (its complaint goes to stderr).
    write_tool(dir, "dpkg-query",
               "for p in $MISSING; do [[ \"${!#}\" == \"$p\" ]] && exit 1; done\nprintf 'install ok installed'\n");
    write_tool(dir, "id", "echo \"$FAKE_UID\"\n");
    write_tool(dir, "apt-get", "echo \"apt-get $*\" >>\"$CALLS\"\n");
    if (c.sudo) write_tool(dir, "sudo", "printf 'sudo ' >>\"$CALLS\"\nexec \"$@\"\n");
    const fs::path calls = dir / "calls";
    int status = -1;
    const std::string output = testing::run_command(
        "/usr/bin/env -i PATH='" + (dir / "bin").string() + "' MISSING='" + c.missing + "' FAKE_UID=" + c.uid +
        " CALLS='" + calls.string() + "' /bin/bash " TAVRIN_SCRIPTS_DIR "/setup.sh 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(fs::exists(calls) ? testing::read_text(calls) : "", c.installs);
  }
}

}  // namespace
}  // namespace tavrin
