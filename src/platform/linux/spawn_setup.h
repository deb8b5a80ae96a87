#pragma once

// The one spawning checklist of this platform layer, shared by ChildProcess and the tool runner.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/child_process.h"

namespace tavrin::platform::sys {

// posix_spawn's attribute and file-action objects, with their destroy calls tied to scope. A new child gets
// a process group of its own (so a stop reaches its whole tree), default signal dispositions and an empty
// mask (the shell's own signal handling stays out of it), and no descriptor above stderr.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // The first failing call's error number (0 when all succeeded): a child must never start half set up.
  int error = 0;
  SpawnSetup() {
    attr_ok_ = check(posix_spawnattr_init(&attr));
    actions_ok_ = check(posix_spawn_file_actions_init(&actions));
    if (!attr_ok_) return;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(posix_spawnattr_setpgroup(&attr, 0));
    check(posix_spawnattr_setsigdefault(&attr, &all));
    check(posix_spawnattr_setsigmask(&attr, &none));
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok_) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Records the result of one posix_spawn_* set-up call; true when it succeeded.
  bool check(int rc) {
    if (rc != 0 && error == 0) error = rc;
    return rc == 0;
  }

  // Call after every other file action: closes what the child must not inherit.
  void close_inherited() {
    if (actions_ok_) check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  }

 private:
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

inline ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

}  // namespace tavrin::platform::sys
