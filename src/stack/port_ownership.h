#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace tavrin {

// What the shell knows of the process that serves one of its ports. A look at the process table proves it
// once (off the window's thread: it grows with the machine's process count); from then on `holds` keeps the
// knowledge exact at a cost that does not grow with anything, so the window can ask at every call.
class PortOwnership {
 public:
  explicit PortOwnership(uint16_t port) : port_(port) {}
  PortOwnership(const PortOwnership&) = delete;
  PortOwnership& operator=(const PortOwnership&) = delete;

  uint16_t port() const { return port_; }

  // Records `process` as the port's owner when every socket listening on the port now is held by it or one
  // of its descendants (and at least one listens). The caller has checked that the handle is the process it
  // means. False, and any earlier record dropped, otherwise.
  bool prove(platform::ProcessHandle process);
  // Forgets the owner: a restart begins, or the owner is known to be gone.
  void clear();
  // Whether the proven owner still runs and the sockets listening on the port are still only the ones the
  // proof found (by their cookies, which no later socket gets): the socket diagnostics once and a poll of
  // the owner's handle, no read of /proc's process entries. A death, a closed listener, or a listener of
  // anyone else, even beside ours, drops the record, so every later call is refused until a new proof.
  bool holds();

 private:
  struct Proof {
    platform::ProcessHandle process;
    std::vector<platform::ListeningSocket> sockets;
  };
  // Drops `seen` only when it is still the record: a proof made meanwhile stays.
  void drop(const std::shared_ptr<const Proof>& seen);

  const uint16_t port_;
  std::mutex mutex_;  // held only to read or swap `proof_`
  std::shared_ptr<const Proof> proof_;
};

// The ownership record of `port`, one per port for the whole process.
PortOwnership& port_ownership(uint16_t port);

// Whether every socket in `now` is one of `proven` (the same cookie, or the same inode where a side lacks
// cookies) and `now` is not empty.
bool listeners_all_proven(const std::vector<platform::ListeningSocket>& now,
                          const std::vector<platform::ListeningSocket>& proven);

}  // namespace tavrin
