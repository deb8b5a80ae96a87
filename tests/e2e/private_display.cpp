/*
 * Starts an Xvfb server of its own on a free display number and keeps the child process so end()
 * or the destructor can stop it. It tries at most 20 numbers. A number is skipped when its socket
 * or lock file exists or the spawn fails. When no socket appears within 10 s, or the server exits
 * first, the server is ended and the next number is tried. If every try fails, name_ stays empty.
 */
#include "e2e/private_display.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/wait.h"

namespace tavrin::testing {

namespace fs = std::filesystem;

PrivateDisplay::PrivateDisplay() {
  // Display numbers well above those xvfb-run picks, spread by pid so parallel tests rarely try the same one.
  for (int n = 200 + ::getpid() % 400, tries = 0; tries < 20; ++n, ++tries) {
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    auto child = platform::ChildProcess::spawn({"Xvfb",
                                                {":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten",
                                                 "tcp", "-noreset"},
                                                {},
                                                std::nullopt,
                                                platform::StdinMode::Null});
    if (!child) continue;
    server_.emplace(std::move(*child));
    const auto ended = [&] {
      auto status = server_->try_wait();
      // True when try_wait fails or reports an exit status, so a server that dies ends the wait
      // early.
      return !status || status->has_value();
    };
    // wait_until may return true through ended() alone, so the socket is checked again before the
    // display is accepted.
    if (wait_until([&] { return fs::exists(socket) || ended(); }, std::chrono::seconds(10)) && fs::exists(socket)) {
      name_ = ":" + std::to_string(n);
      return;
    }
    end();
  }
}

PrivateDisplay::~PrivateDisplay() { end(); }

void PrivateDisplay::end() {
  // server_ is reset after the wait, so calling end() again, or the destructor after end(), does
  // nothing.
  if (!server_) return;
  ::kill(server_->pid(), SIGTERM);
  (void)server_->wait();
  server_.reset();
}

}  // namespace tavrin::testing
