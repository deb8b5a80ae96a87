#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::testing {

// A loopback port that nothing listens on: bound without listening, then closed.
int closed_port();

// A close-on-exec socket listening on 127.0.0.1:`port` with SO_REUSEADDR (so it takes a fixed port over the
// TIME_WAIT connections of an earlier test), or -1 when the port cannot be had.
int listen_on_loopback(uint16_t port, int backlog);
// The same at `address`, IPv4 or IPv6 text; an IPv6 listener takes IPv6 only (IPV6_V6ONLY).
int listen_at(const std::string& address, uint16_t port, int backlog);
// The port a socket is bound to; 0 when it cannot be read.
uint16_t local_port(int fd);

// A listener whose accept queue is full: further connections are never answered, as behind a black hole. On
// `host`:`port`, or on a loopback port of its own when `port` is 0.
class BlackHole {
 public:
  explicit BlackHole(const char* host = "127.0.0.1", uint16_t port = 0);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tavrin::testing
