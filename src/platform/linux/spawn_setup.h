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
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Call after every other file action: closes what the child must not inherit.
  void close_inherited() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

inline ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

}  // namespace tavrin::platform::sys
