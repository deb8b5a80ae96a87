// The floor of a supervisor that wakes every 5 s and asks the kernel about four children: what the shell's
// idle loop is measured against.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

int main() {
  pid_t children[4];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      for (;;) pause();
    }
  }
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      for (pid_t child : children) waitpid(child, nullptr, WNOHANG);
    }
  }).detach();
  for (;;) pause();
}
