#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace dormiq {

// A route table served one request at a time over a stream the caller provides.
class HttpRoutes : public httplib::Server {
 public:
  // Reads one request from `stream`, routes it and writes the reply with "Connection: close".
  void serve_one(httplib::Stream& stream);
};

// How long a peer may take, and how many may wait. A connection costs a server thread only once its request
// headers (and a small body) have arrived, so slow or idle peers never hold the threads the others need.
struct ConnectionLimits {
  // From the connection's accept to the end of its request headers.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(10);
  // A body must keep up this average rate once the grace has passed: byte n is due by grace + n / rate.
  std::chrono::milliseconds body_grace = std::chrono::seconds(10);
  double min_body_bytes_per_second = 1024;
  // A reply the peer does not take within this is abandoned.
  std::chrono::milliseconds write_deadline = std::chrono::seconds(10);
  // Headers longer than this are handed over as they are; the HTTP layer refuses them.
  size_t max_header_bytes = 16 * 1024;
  // A body up to this size is collected before a thread is taken; larger ones are read by the thread.
  size_t max_collected_body = 64 * 1024;
  size_t threads = 32;
  // Connections still sending their headers; past this the one waiting longest is dropped for the newcomer.
  size_t max_waiting = 512;
  // Complete requests waiting for a thread; past this a newcomer is closed.
  size_t max_queued = 1024;
  // After its reply, how long a connection is still read and thrown away before it is closed. Closing with
  // unread bytes sends a reset, which can destroy the reply a peer still sending (a refused large body) has yet
  // to read.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
  // After a stop, how long requests under way get before the stop returns without them.
  std::chrono::milliseconds stop_grace = std::chrono::milliseconds(500);
};

struct ListenFailure {
  int os_error = 0;  // 0: the host is no IPv4 address
};

struct ConnectionServerCore;

// An HTTP server over a route table with the limits above: one thread accepts and collects requests,
// a fixed pool serves them, one request per connection.
class ConnectionServer {
 public:
  // Binds and listens on an IPv4 `host` and `port` (0: one the system chooses), SO_REUSEADDR.
  static std::expected<ConnectionServer, ListenFailure> listen(const std::string& host, uint16_t port,
                                                               std::shared_ptr<HttpRoutes> routes,
                                                               ConnectionLimits limits = {});

  uint16_t port() const { return port_; }
  // Accepts and serves until `stop`; run it on a thread of its own. Returns at most `stop_grace` after the stop.
  void run();
  // Closes the listener and every open connection and wakes `run`. Any thread, any number of times.
  void stop();

 private:
  ConnectionServer(std::shared_ptr<ConnectionServerCore> core, uint16_t port) : core_(std::move(core)), port_(port) {}

  std::shared_ptr<ConnectionServerCore> core_;
  uint16_t port_ = 0;
};

}  // namespace dormiq
