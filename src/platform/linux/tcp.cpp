/*
 * Provides a loopback TCP listener and non-blocking streams whose waits end at a SteadyTime
 * deadline. Every socket is non-blocking and close-on-exec. Each operation tries its call first
 * and waits with poll only on EAGAIN or EINTR. A deadline that passes therefore comes back as an
 * empty optional rather than an error. wait_for is the shared wait step that accept and read_some
 * loop through, while write_all gives itself a five-second budget.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/os_error.h"

namespace tavrin::platform {
namespace {

// errno is read at the call site, so this must run before anything else can change it.
std::unexpected<std::string> os_error(int err = errno) { return std::unexpected(os_error_text(err)); }

// Waits for `events` on fd until `until`. false when the time ran out.
Result<bool> wait_for(int fd, short events, SteadyTime until) {
  for (;;) {
    // Rounded up, so 0.2 ms left becomes a 1 ms wait instead of a 0 ms spin; a deadline already
    // past gives a negative count, which is clamped to 0 below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) {
      // A zero from poll is reported as a time-out only once the steady clock agrees; otherwise
      // the loop polls again for what is left.
      if (std::chrono::steady_clock::now() >= until) return false;
      continue;
    }
    // An interrupted poll starts over with the time left recomputed; any other failure is
    // returned.
    if (errno != EINTR) return os_error();
  }
}

}  // namespace

// Port 0 lets the system choose; getsockname then reads back the port actually bound, and that is
// the one TcpListener keeps.
Result<TcpListener> TcpListener::bind_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error();
  const int one = 1;
  // Lets a port still in TIME_WAIT from an earlier socket be bound again.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error();
  if (::listen(fd.get(), 128) != 0) return os_error();
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error();
  return TcpListener(std::move(fd), ntohs(addr.sin_port));
}

Result<std::optional<TcpStream>> TcpListener::accept(SteadyTime until) {
  for (;;) {
    // A connection already queued is taken even when the time has just run out.
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) return std::optional<TcpStream>(TcpStream(std::move(conn)));
    // A peer that gave up between the queue and accept is not our failure.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return os_error();
    auto ready = wait_for(fd_.get(), POLLIN, until);
    if (!ready) return std::unexpected(ready.error());
    // Nothing was queued before the deadline: an empty optional, not an error.
    if (!*ready) return std::optional<TcpStream>();
  }
}

// Returns success when the listener (the first entry) or any stream has input, and also when the
// deadline passes, without saying which; readiness shows only by trying accept or read_some.
Result<void> TcpListener::wait_any(std::span<const TcpStream* const> streams, SteadyTime until) const {
  std::vector<pollfd> polled;
  polled.reserve(streams.size() + 1);
  polled.push_back({fd_.get(), POLLIN, 0});
  for (const TcpStream* stream : streams) polled.push_back({stream->fd_.get(), POLLIN, 0});
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready >= 0) return {};
    if (errno != EINTR) return os_error();
  }
}

// An empty string means the peer closed its end (recv returned 0), or max was 0; an empty optional
// means the deadline passed with nothing to read.
Result<std::optional<std::string>> TcpStream::read_some(size_t max, SteadyTime until) {
  std::vector<char> buffer(max, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return std::optional<std::string>(std::string(buffer.data(), static_cast<size_t>(n)));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os_error();
    auto ready = wait_for(fd_.get(), POLLIN, until);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::optional<std::string>();
  }
}

// Returns the count of bytes sent; fewer than bytes.size() means the peer closed, a send error, or
// the five seconds ran out, with nothing to tell which.
size_t TcpStream::write_all(std::string_view bytes) {
  size_t written = 0;
  // The replies written here are small; a peer that stops reading gets a few seconds, not forever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (written < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which ends the loop,
    // instead of a SIGPIPE.
    const ssize_t n = ::send(fd_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto ready = wait_for(fd_.get(), POLLOUT, until);
    // !ready is a poll failure and !*ready the time-out; both stop with the count so far.
    if (!ready || !*ready) break;
  }
  return written;
}

}  // namespace tavrin::platform
