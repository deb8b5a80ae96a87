/*
 * Probes whether a TCP endpoint can be reached, and finds a free loopback port. `tcp_connect_with`
 * first parses the host as a literal address. Only when that fails does it run the resolver on a
 * detached thread, bounded by the same deadline and cancel flag. It then tries each address in
 * order with a non-blocking connect polled in short slices. Each socket is closed as soon as the
 * outcome is known, so only a yes or no comes back.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/sys_error.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

// Binding port 0 lets the kernel choose a port; the socket closes on return, so the port is only
// known to be free at that moment.
Result<uint16_t> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys::errno_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sys::errno_error("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return sys::errno_error("getsockname");
  return ntohs(addr.sin_port);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCancelCheck{20};

// A null flag means there is no way to cancel.
bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Waits in short slices so that a cancel is seen within kCancelCheck.
bool connect_one(const ResolvedAddress& to, Clock::time_point deadline, const std::atomic<bool>* cancel) {
  UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  const auto* addr = reinterpret_cast<const sockaddr*>(to.address.data());
  // A connect can finish at once, as on loopback.
  if (::connect(fd.get(), addr, static_cast<socklen_t>(to.address.size())) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    if (cancelled(cancel)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    // Waits at most 20 ms: with 500 ms left it polls for 20 ms and then checks the cancel flag
    // again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelCheck).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only means the attempt ended; SO_ERROR tells success from refusal.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// Copies the raw socket address bytes with their family, so the list outlives `freeaddrinfo`.
std::vector<ResolvedAddress> from_addrinfo(const addrinfo* list) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    out.push_back({ai->ai_family, std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen)});
  }
  return out;
}

std::vector<ResolvedAddress> resolve_with_flags(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // A resolver failure looks the same as a name with no addresses.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  auto out = from_addrinfo(list);
  ::freeaddrinfo(list);
  return out;
}

// Runs a resolver on a thread of its own and waits for it only until the deadline or a cancel.
std::optional<std::vector<ResolvedAddress>> resolve_bounded(const Resolver& resolve, const std::string& host,
                                                            uint16_t port, Clock::time_point deadline,
                                                            const std::atomic<bool>* cancel) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<ResolvedAddress> result;
  };
  // Shared with the thread, which can outlive this call after a timeout; its late result is then
  // dropped.
  auto pending = std::make_shared<Pending>();
  try {
    // `resolve` and `host` are captured by copy, so the thread never refers to the caller's frame.
    std::thread([pending, resolve, host, port] {
      auto result = resolve(host, port);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started is treated like a timeout.
    return std::nullopt;
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (cancelled(cancel) || Clock::now() >= deadline) return std::nullopt;
    // Wakes at least every 20 ms to see a cancel even if the resolver never answers.
    pending->done_cv.wait_until(lock, std::min(deadline, Clock::now() + kCancelCheck));
  }
  return std::move(pending->result);
}

}  // namespace

std::vector<ResolvedAddress> system_resolve(const std::string& host, uint16_t port) {
  return resolve_with_flags(host, port, 0);
}

bool tcp_connect_with(const Resolver& resolve, const std::string& host, uint16_t port,
                      std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  const auto deadline = Clock::now() + timeout;
  // An address needs no resolver, and no thread.
  std::vector<ResolvedAddress> addresses = resolve_with_flags(host, port, AI_NUMERICHOST);
  if (addresses.empty()) {
    auto resolved = resolve_bounded(resolve, host, port, deadline, cancel);
    if (!resolved) return false;
    addresses = std::move(*resolved);
  }
  // All addresses share one deadline, so a slow first address can use the whole budget.
  for (const auto& address : addresses) {
    if (cancelled(cancel) || Clock::now() >= deadline) return false;
    if (connect_one(address, deadline, cancel)) return true;
  }
  return false;
}

bool tcp_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 const std::atomic<bool>* cancel) {
  return tcp_connect_with(system_resolve, host, port, timeout, cancel);
}

}  // namespace tavrin::platform
