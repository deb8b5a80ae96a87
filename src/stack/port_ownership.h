#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

  // Records `process` as the port's owner when every socket that can take a connection to 127.0.0.1 at the
  // port (takes_loopback_connections) is held by it or one of its descendants, and at least one can. The
  // caller has checked that the handle is the process it means. False, and any earlier record dropped,
  // otherwise; a listener of someone else that stands in the way is logged once, when it first does.
  bool prove(platform::ProcessHandle process);
  // Forgets the owner: a restart begins, or the owner is known to be gone.
  void clear();
  // Whether the proven owner still runs and the sockets that can take a connection to 127.0.0.1 at the port
  // are still only the ones the proof found (by their cookies, which no later socket gets): the socket
  // diagnostics once and a poll of the owner's handle, no read of /proc's process entries. A death, a closed
  // listener, or a listener of anyone else there, even beside ours, drops the record, so every later call is
  // refused until a new proof. Listeners at other addresses of the machine never reach the window.
  bool holds();

 private:
  struct Proof {
    platform::ProcessHandle process;
    std::vector<platform::ListeningSocket> sockets;
  };
  // Drops `seen` only when it is still the record: a proof made meanwhile stays.
  void drop(const std::shared_ptr<const Proof>& seen);

  // Logs the listeners in `strangers` that were not in the way at the last failed proof.
  void report_strangers(const std::vector<platform::ListeningSocket>& strangers);

  const uint16_t port_;
  std::mutex mutex_;  // held only to read or swap `proof_`
  std::shared_ptr<const Proof> proof_;
  std::mutex report_mutex_;
  std::vector<platform::ListeningSocket> reported_;  // in the way at the last failed proof, and logged
};

// The ownership record of `port`, one per port for the whole process.
PortOwnership& port_ownership(uint16_t port);

// Whether a connection to 127.0.0.1 at the socket's port can reach it: bound to 127.0.0.1 or 0.0.0.0, to
// "::ffff:127.0.0.1" or "::ffff:0.0.0.0", or to "::" without IPV6_V6ONLY (unknown counts: it may). A listener at
// another address of the machine ("::1", "127.0.0.2") never receives the window's connections.
bool takes_loopback_connections(const platform::ListeningSocket& socket);

// "127.0.0.1:8901", "[::1]:8901", as a log line names a listener.
std::string listener_address(const platform::ListeningSocket& socket, uint16_t port);

// Whether every socket in `now` is one of `proven` (the same cookie, or the same inode where a side lacks
// cookies) and `now` is not empty.
bool listeners_all_proven(const std::vector<platform::ListeningSocket>& now,
                          const std::vector<platform::ListeningSocket>& proven);

}  // namespace tavrin
