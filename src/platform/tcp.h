#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted TCP connection. Errors carry the operating system's text "<message> (os error N)".
class TcpStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // Waits until bytes arrive or `until` passes. nullopt: the time ran out; "": the peer closed.
  [[nodiscard]] Result<std::optional<std::string>> read_some(size_t max, SteadyTime until);
  // Writes as much as the peer takes; the count written (0 when the peer is gone).
  size_t write_all(std::string_view bytes);

 private:
  friend class TcpListener;
  UniqueFd fd_;
};

// A listening TCP socket on 127.0.0.1.
class TcpListener {
 public:
  // SO_REUSEADDR as usual for servers, so a port left in TIME_WAIT binds again; a port with a live listener does not.
  [[nodiscard]] static Result<TcpListener> bind_loopback(uint16_t port);

  // Waits for one connection until `until`; nullopt when the time ran out.
  [[nodiscard]] Result<std::optional<TcpStream>> accept(SteadyTime until);

  uint16_t port() const { return port_; }

  // Waits until a connection is queued, one of `streams` has bytes (or its peer closed), or `until` passes; then
  // `accept` and `read_some` with a past `until` take what is there without waiting.
  [[nodiscard]] Result<void> wait_any(std::span<const TcpStream* const> streams, SteadyTime until) const;

 private:
  TcpListener(UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace tavrin::platform
