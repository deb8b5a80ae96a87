// A small program the process tests start: it can ignore SIGTERM, start a child of its own, report its pid
// and environment through files, or hold the instance lock, and then waits until it is stopped.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "zelt-runtime-manager/instance_lock.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::string temp = path + ".part";
  std::ofstream(temp) << text;
  std::rename(temp.c_str(), path.c_str());  // readers never see a half-written file
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (a == "--write-pid") {
      write_file(next(), std::to_string(getpid()));
    } else if (a == "--write-env") {
      std::string name = next();
      const char* value = std::getenv(name.c_str());
      write_file(next(), value ? value : "<unset>");
    } else if (a == "--spawn") {
      // --spawn EXE ARGS... --end: starts EXE with ARGS and goes on.
      tavrin::platform::SpawnOptions options;
      options.program = next();
      for (std::string arg = next(); arg != "--end" && !arg.empty(); arg = next()) options.args.push_back(arg);
      auto child = tavrin::platform::ChildProcess::spawn(options);
      if (!child) return 3;
      (void)new tavrin::platform::ChildProcess(std::move(*child));  // never reaped here: the test decides
    } else if (a == "--hold-instance-lock") {
      std::string lock = next();
      auto result = zelt::runtime::acquire_instance_lock(lock);
      write_file(next(), result.held ? "held " + std::to_string(result.holder_pid) : "acquired");
      (void)result.handle.release();  // keep the lock for the life of this process
    } else if (a == "--exit") {
      return std::atoi(next().c_str());
    }
  }
  for (;;) pause();
}
