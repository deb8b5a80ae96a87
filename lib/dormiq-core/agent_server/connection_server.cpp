#include "dormiq-core/agent_server/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"

namespace dormiq {

using Clock = std::chrono::steady_clock;

void HttpRoutes::serve_one(httplib::Stream& stream) {
  bool closed = false;
  // One request per connection: a kept-alive connection would hold its thread while the peer idles.
  (void)process_request(stream, true, closed, nullptr);
}

namespace {

// Waits for `events` on fd until `until`; false when the time ran out or the socket failed.
bool wait_until(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

Clock::time_point body_due(Clock::time_point start, const ConnectionLimits& limits, size_t bytes) {
  const auto rate_time = std::chrono::duration<double>(static_cast<double>(bytes) / limits.min_body_bytes_per_second);
  return start + limits.body_grace + std::chrono::duration_cast<Clock::duration>(rate_time);
}

// The connection as httplib reads it: first what was collected before a thread took it, then the socket, each
// read and write held to its deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::string collected, const ConnectionLimits& limits)
      : fd_(fd), collected_(std::move(collected)), limits_(limits), start_(Clock::now()) {}

  bool is_readable() const override {
    return offset_ < collected_.size() || wait_until(fd_, POLLIN, body_due(start_, limits_, received_ + 1));
  }
  bool is_writable() const override { return wait_until(fd_, POLLOUT, Clock::now() + limits_.write_deadline); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < collected_.size()) {
      const size_t n = std::min(size, collected_.size() - offset_);
      std::copy_n(collected_.data() + offset_, n, ptr);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) {
        received_ += static_cast<size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_until(fd_, POLLIN, body_due(start_, limits_, received_ + 1))) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto until = Clock::now() + limits_.write_deadline;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_until(fd_, POLLOUT, until)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static void describe(const sockaddr_in& addr, std::string& ip, int& port) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  std::string collected_;
  size_t offset_ = 0;
  const ConnectionLimits& limits_;
  Clock::time_point start_;
  size_t received_ = 0;
};

// Hands each connection that had an event, or whose time is up, to `handle`, and drops those it is done with
// (true); `events` are their poll results, in the same order.
template <typename Connection, typename Handle>
void keep_unfinished(std::vector<Connection>& connections, const pollfd* events, Handle handle) {
  size_t kept = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    if ((events[i].revents || Clock::now() >= connections[i].due) && handle(connections[i])) continue;
    if (kept != i) connections[kept] = std::move(connections[i]);  // a string moved onto itself is left empty
    ++kept;
  }
  connections.resize(kept);
}

// The end of the header block in `bytes`, searching from `from`; npos while it has not arrived.
size_t header_end(std::string_view bytes, size_t from) {
  from = from > 3 ? from - 3 : 0;
  const size_t crlf = bytes.find("\r\n\r\n", from);
  const size_t lf = bytes.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// The body length to collect before a thread takes the request: a single plain Content-Length up to `limit`, and
// 0 for anything else (chunked, repeated, larger), which the thread then reads itself under the rate rule.
size_t body_to_collect(std::string_view headers, size_t limit) {
  std::optional<size_t> length;
  size_t lengths = 0;
  size_t pos = headers.find('\n');
  while (pos != std::string_view::npos && pos + 1 < headers.size()) {
    const size_t start = pos + 1;
    pos = headers.find('\n', start);
    std::string_view line = headers.substr(start, pos == std::string_view::npos ? headers.npos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = tavrin::ascii_lower(line.substr(0, colon));
    if (name == "transfer-encoding") return 0;
    if (name != "content-length") continue;
    ++lengths;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    length = std::stoul(std::string(value));
  }
  if (lengths != 1 || !length || *length > limit) return 0;
  return *length;
}

}  // namespace

struct ConnectionServerCore {
  ConnectionServerCore(int listen, int wake_read, int wake_write, std::shared_ptr<HttpRoutes> served,
                       ConnectionLimits chosen)
      : listen_fd(listen), wake_fd{wake_read, wake_write}, routes(std::move(served)), limits(chosen) {}
  ~ConnectionServerCore() {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(wake_fd[0]);
    ::close(wake_fd[1]);
  }

  // A connection still sending its request.
  struct Waiting {
    int fd;
    Clock::time_point due;
    std::string bytes{};
    size_t headers = std::string::npos;  // length of the header block once it is complete
    size_t wanted = 0;                   // bytes to collect in all
    Clock::time_point headers_done{};
  };
  struct Ready {
    int fd;
    std::string bytes;
  };

  void register_fd(int fd) {
    std::lock_guard lock(mutex);
    open.insert(fd);
    // A stop between accept and here still reaches this connection.
    if (stopping) ::shutdown(fd, SHUT_RDWR);
  }
  // Every close goes through here or close_held, so a stop never shuts down a number that was already reused.
  void close_fd(int fd) {
    {
      std::lock_guard lock(mutex);
      open.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // close_fd for a caller that holds the mutex.
  void close_held(int fd) {
    open.erase(fd);
    ::close(fd);
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void work() {
    for (;;) {
      Ready next;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        next = std::move(ready.front());
        ready.pop_front();
        ++busy;
      }
      try {
        DeadlineStream stream(next.fd, std::move(next.bytes), limits);
        routes->serve_one(stream);
      } catch (...) {
        // The HTTP layer answers a throwing handler itself; anything else only ends this connection.
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        close_held(next.fd);
      } else {
        // The reply is followed by our end of the stream; what the peer still sends is read until its end.
        ::shutdown(next.fd, SHUT_WR);
        answered.push_back(next.fd);
        const char byte = 1;
        (void)!::write(wake_fd[1], &byte, 1);
      }
      --busy;
      cv.notify_all();
    }
  }

  // A connection whose reply is sent, read until the peer closes its end or the linger time is up.
  struct Lingering {
    int fd;
    Clock::time_point due;
  };

  // True when the connection is done with: the peer ended its stream, it failed, or its time is up. Reads at
  // most a few buffers a turn, so a peer that sends as fast as it can never holds the accepting thread.
  bool drain(const Lingering& l) {
    char buffer[16 * 1024];
    for (int turns = 0; turns < 16; ++turns) {
      const ssize_t n = ::recv(l.fd, buffer, sizeof buffer, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // all there is for now
      close_fd(l.fd);  // the peer's end, or a failure
      return true;
    }
    if (Clock::now() < l.due) return false;
    close_fd(l.fd);
    return true;
  }

  void take_answered(std::vector<Lingering>& lingering) {
    std::lock_guard lock(mutex);
    const auto due = Clock::now() + limits.linger;
    for (int fd : answered) {
      if (lingering.size() >= limits.max_waiting) {
        close_held(lingering.front().fd);
        lingering.erase(lingering.begin());
      }
      lingering.push_back(Lingering{fd, due});
    }
    answered.clear();
  }

  void accept_all(std::vector<Waiting>& waiting) {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the connection waiting longest makes room; the newcomer stays in the backlog.
        if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
          close_fd(waiting.front().fd);
          waiting.erase(waiting.begin());
          continue;
        }
        if (errno == EMFILE || errno == ENFILE) accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      register_fd(fd);
      if (waiting.size() >= limits.max_waiting) {
        close_fd(waiting.front().fd);
        waiting.erase(waiting.begin());
      }
      waiting.push_back(Waiting{.fd = fd, .due = Clock::now() + limits.header_deadline});
    }
  }

  // Reads what arrived; true when the connection is done with here (handed over or closed).
  bool collect(Waiting& w) {
    char buffer[16 * 1024];
    for (;;) {
      const size_t room = w.headers == std::string::npos
                              ? limits.max_header_bytes + 1 - std::min(w.bytes.size(), limits.max_header_bytes)
                              : w.wanted - w.bytes.size();
      const ssize_t n = ::recv(w.fd, buffer, std::min(room, sizeof buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        close_fd(w.fd);
        return true;
      }
      const size_t before = w.bytes.size();
      w.bytes.append(buffer, static_cast<size_t>(n));
      if (w.headers == std::string::npos) {
        w.headers = header_end(w.bytes, before);
        if (w.headers == std::string::npos) {
          if (w.bytes.size() > limits.max_header_bytes) return hand_over(w);
          continue;
        }
        w.headers_done = Clock::now();
        w.wanted =
            w.headers + body_to_collect(std::string_view(w.bytes).substr(0, w.headers), limits.max_collected_body);
      }
      if (w.bytes.size() >= w.wanted) return hand_over(w);
      w.due = body_due(w.headers_done, limits, w.bytes.size() - w.headers + 1);
    }
    if (Clock::now() >= w.due) {
      close_fd(w.fd);
      return true;
    }
    return false;
  }

  bool hand_over(Waiting& w) {
    {
      std::lock_guard lock(mutex);
      if (ready.size() < limits.max_queued && !stopping) {
        ready.push_back(Ready{w.fd, std::move(w.bytes)});
        cv.notify_one();
        return true;
      }
    }
    close_fd(w.fd);
    return true;
  }

  void run() {
    for (size_t i = 0; i < limits.threads; ++i) {
      // Detached: a thread still inside a job when the server stops keeps only this shared block alive, and the
      // stop does not wait for it beyond its grace.
      std::thread([core = shared_from_this_core()] { core->work(); }).detach();
    }
    std::vector<Waiting> waiting;
    std::vector<Lingering> lingering;
    std::vector<pollfd> polled;
    while (!is_stopping()) {
      const auto now = Clock::now();
      auto until = now + std::chrono::seconds(1);
      for (const Waiting& w : waiting) until = std::min(until, w.due);
      for (const Lingering& l : lingering) until = std::min(until, l.due);
      const bool accepting = now >= accept_paused_until;
      if (!accepting) until = std::min(until, accept_paused_until);
      polled.clear();
      polled.push_back({wake_fd[0], POLLIN, 0});
      polled.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      for (const Waiting& w : waiting) polled.push_back({w.fd, POLLIN, 0});
      for (const Lingering& l : lingering) polled.push_back({l.fd, POLLIN, 0});
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(0, wait_ms))) < 0 && errno != EINTR)
        break;
      if (polled[0].revents) {
        char drain[64];
        while (::read(wake_fd[0], drain, sizeof drain) > 0) {
        }
      }
      // Their events follow the wake pipe's and the listener's, in the order they were polled.
      const pollfd* waiting_events = polled.data() + 2;
      const pollfd* lingering_events = waiting_events + waiting.size();
      keep_unfinished(waiting, waiting_events, [&](Waiting& w) { return collect(w); });
      keep_unfinished(lingering, lingering_events, [&](Lingering& l) { return drain(l); });
      take_answered(lingering);
      if (polled[1].revents) accept_all(waiting);
    }
    // The port is free once run returns.
    ::close(std::exchange(listen_fd, -1));
    for (const Waiting& w : waiting) close_fd(w.fd);
    for (const Lingering& l : lingering) close_fd(l.fd);
    std::unique_lock lock(mutex);
    for (const Ready& r : ready) close_held(r.fd);
    ready.clear();
    for (int fd : answered) close_held(fd);
    answered.clear();
    cv.wait_for(lock, limits.stop_grace, [&] { return busy == 0; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      cv.notify_all();
    }
    const char byte = 1;
    (void)!::write(wake_fd[1], &byte, 1);
  }

  std::shared_ptr<ConnectionServerCore> shared_from_this_core() { return self.lock(); }

  int listen_fd;
  int wake_fd[2];
  std::shared_ptr<HttpRoutes> routes;
  const ConnectionLimits limits;
  std::weak_ptr<ConnectionServerCore> self;
  Clock::time_point accept_paused_until{};

  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open;
  std::deque<Ready> ready;
  std::vector<int> answered;  // served connections a worker hands back to linger
  size_t busy = 0;
};

std::expected<ConnectionServer, ListenFailure> ConnectionServer::listen(const std::string& host, uint16_t port,
                                                                        std::shared_ptr<HttpRoutes> routes,
                                                                        ConnectionLimits limits) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::unexpected(ListenFailure{0});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ListenFailure{errno});
  // SO_REUSEADDR, not SO_REUSEPORT: connections of a stopped server left in TIME_WAIT do not keep a new start off
  // the port, and a second listener can never share the port with a running one.
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(ListenFailure{code});
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(ListenFailure{code});
  }
  auto core = std::make_shared<ConnectionServerCore>(fd, wake[0], wake[1], std::move(routes), limits);
  core->self = core;
  return ConnectionServer(std::move(core), ntohs(addr.sin_port));
}

void ConnectionServer::run() { core_->run(); }

void ConnectionServer::stop() { core_->stop(); }

}  // namespace dormiq
