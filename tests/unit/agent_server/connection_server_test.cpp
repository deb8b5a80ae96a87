#include "dormiq-core/agent_server/connection_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace dormiq {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw client socket, so a test can send as slowly as it likes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  // False once the connection refuses bytes (the server reset it).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes, or nullopt if it has not closed within `wait`.
  std::optional<std::string> read_to_close(std::chrono::milliseconds wait) {
    std::string got;
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A server over two routes: "/x" answers at once, "/slow" holds its thread until released.
class ConnectionServerTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    auto routes = std::make_shared<HttpRoutes>();
    routes->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    routes->Post("/x", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + std::to_string(req.body.size()), "text/plain");
    });
    // Reads no more than 16 bytes of a body and refuses it.
    routes->Post("/short", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      size_t got = 0;
      read([&](const char*, size_t n) { return (got += n) <= 16; });
      res.status = 413;
      res.set_content("too long", "text/plain");
    });
    routes->Get("/slow", [release = release_](const httplib::Request&, httplib::Response& res) {
      const auto until = Clock::now() + 10s;
      while (!release->load() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      res.set_content("slow", "text/plain");
    });
    auto server = ConnectionServer::listen("127.0.0.1", 0, routes, limits);
    ASSERT_TRUE(server);
    server_ = std::make_shared<ConnectionServer>(std::move(*server));
    thread_ = std::thread([s = server_] { s->run(); });
  }
  // How long the stop took to return.
  std::chrono::milliseconds stop() {
    const auto from = Clock::now();
    server_->stop();
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  }
  void TearDown() override {
    release_->store(true);
    if (thread_.joinable()) stop();
  }
  // The time a plain GET /x takes to be answered.
  std::chrono::milliseconds time_get() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(5, 0);
    const auto from = Clock::now();
    auto res = client.Get("/x");
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->body, "ok");
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  }

  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionServer> server_;
  std::thread thread_;
};

TEST_F(ConnectionServerTest, ServesRequestsWhole) {
  ConnectionLimits limits;
  limits.max_collected_body = 16;
  start(limits);
  struct Case {
    std::string name;
    std::string request;
    std::string reply_has;
    std::string later = "";  // sent after a pause, as a second segment
  };
  const std::string big(1000, 'b');  // above what is collected before a thread takes it
  const std::vector<Case> cases = {
      {"get", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "\r\n\r\nok"},
      {"collected body", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "got 5"},
      {"body after the headers", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "got 5", "hello"},
      {"headers in two pieces", "GET /x HTTP/1.1\r\nHo", "\r\n\r\nok", "st: h\r\n\r\n"},
      {"body read by the thread", "POST /x HTTP/1.1\r\ncontent-length: 1000\r\n\r\n" + big, "got 1000"},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "got 3"},
      {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    if (!c.later.empty()) {
      std::this_thread::sleep_for(50ms);
      client.send(c.later);
    }
    auto reply = client.read_to_close(3s);
    ASSERT_TRUE(reply) << "one request per connection: the server closes after its reply";
    EXPECT_NE(reply->find(c.reply_has), std::string::npos) << *reply;
    EXPECT_NE(reply->find("Connection: close"), std::string::npos) << *reply;
  }
}

// Headers must arrive within their deadline and a body at the minimum rate; a peer that sends a byte now and then
// is closed, without an answer, once it falls behind.
TEST_F(ConnectionServerTest, SlowPeersAreClosedAtTheirDeadline) {
  ConnectionLimits limits;
  limits.header_deadline = 400ms;
  limits.body_grace = 400ms;
  limits.min_body_bytes_per_second = 100;
  start(limits);
  struct Case {
    std::string name;
    std::string first;  // sent at once, then one byte every 100 ms
  };
  const std::vector<Case> cases = {
      {"headers trickle", "GET /x HTTP/1.1\r\n"},
      {"collected body trickles", "POST /x HTTP/1.1\r\nContent-Length: 60\r\n\r\n"},
      {"body read by the thread trickles", "POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    client.send(c.first);
    const auto from = Clock::now();
    std::atomic<bool> done = false;
    std::thread trickle([&] {
      while (!done) {
        client.send("a");
        std::this_thread::sleep_for(100ms);
      }
    });
    auto reply = client.read_to_close(3s);
    done = true;
    trickle.join();
    const auto took = Clock::now() - from;
    ASSERT_TRUE(reply) << "still open after 3 s";
    EXPECT_EQ(reply->find("got"), std::string::npos) << *reply;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1500ms);
  }
}

// The server stops reading a refused body at once, while its peer is still sending it: the reply must reach the
// peer rather than be lost to the reset a close with unread bytes sends. A peer that never stops is closed after
// the linger time.
TEST_F(ConnectionServerTest, APeerStillSendingARefusedBodyGetsTheReply) {
  ConnectionLimits limits;
  limits.linger = 1s;
  start(limits);
  const std::string part(64 * 1024, 'b');
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("POST /short HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + part));
  auto reply = client.read_to_close(3s);
  const auto answered = Clock::now();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 413")) << *reply;
  EXPECT_TRUE(reply->ends_with("too long")) << *reply;
  std::this_thread::sleep_for(100ms);  // a reset would have arrived by now
  EXPECT_TRUE(client.send(part)) << "the rest of the body is still taken";
  while (client.send("b") && Clock::now() - answered < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_LT(Clock::now() - answered, 3s) << "a peer that never stops sending is closed after the linger time";
}

// More idle peers than threads and than the waiting room: a real request is still answered at once.
TEST_F(ConnectionServerTest, IdlePeersNeverHoldTheThreadsOrTheDoor) {
  ConnectionLimits limits;
  limits.threads = 2;
  limits.max_waiting = 8;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    idle.back()->send("GET /x HTTP/1.1\r\n");
  }
  for (int i = 0; i < 3; ++i) EXPECT_LT(time_get(), 500ms);
}

TEST_F(ConnectionServerTest, StopClosesOpenConnectionsAndReturnsWithinItsGrace) {
  ConnectionLimits limits;
  limits.stop_grace = 300ms;
  start(limits);
  RawClient idle(server_->port());
  idle.send("GET /x HTTP/1.1\r\n");
  RawClient busy(server_->port());
  busy.send("GET /slow HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // both accepted, the second inside its handler
  EXPECT_LT(stop(), 1000ms);
  EXPECT_TRUE(idle.read_to_close(1s)) << "a connection still sending its headers is closed";
  EXPECT_TRUE(busy.read_to_close(1s)) << "a connection inside its handler is closed";
  RawClient after(server_->port());
  EXPECT_FALSE(after.connected()) << "the listener is closed";
}

}  // namespace
}  // namespace dormiq
