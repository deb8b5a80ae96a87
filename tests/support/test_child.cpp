// A small program the process tests start: it can ignore SIGTERM, start a child of its own, report its pid
// and environment through files, hold the instance lock or listen on a port (a free one or a given one), and
// then waits until stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/ports.h"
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
    } else if (a == "--fork-child") {
      // --fork-child FILE: a child in this process's own group that ignores SIGTERM and writes its pid.
      const std::string file = next();
      if (fork() == 0) {
        signal(SIGTERM, SIG_IGN);
        write_file(file, std::to_string(getpid()));
        for (;;) pause();
      }
    } else if (a == "--listen") {
      // --listen FILE: listens on a free loopback port and writes the port to FILE.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 4;
      write_file(next(), std::to_string(ntohs(addr.sin_port)));
    } else if (a == "--listen-on") {
      // --listen-on PORT FILE: listens on that loopback port (as a restarted server would) and writes "ok".
      const int port = std::atoi(next().c_str());
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        return 4;
      write_file(next(), "ok");
    } else if (a == "--listen-at") {
      // --listen-at ADDRESS PORT FILE: listens at that address (IPv4, or IPv6 for IPv6 only) and port, 0 for a
      // free one, and writes the port to FILE.
      const std::string address = next();
      const int fd = tavrin::testing::listen_at(address, static_cast<uint16_t>(std::atoi(next().c_str())), 16);
      if (fd < 0) return 4;
      write_file(next(), std::to_string(tavrin::testing::local_port(fd)));
    } else if (a == "--exit") {
      return std::atoi(next().c_str());
    }
  }
  for (;;) pause();
}
