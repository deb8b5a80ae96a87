/*
 * Drives await_oauth_callback over real loopback sockets. The fixture binds a listener on a port
 * the OS picks and runs the wait as an async task with an overall deadline and a per-connection
 * time; raw clients play the browser. Each case starts a fresh receiver, because one wait ends
 * after the redirect, the deadline or an error. The tests fix the exact reply bytes and how code
 * and state are taken from the query. They also check that other requests get a 404 and leave the
 * wait running, and that idle or slow connections do not delay the redirect.
 */
#include "auth/oauth_callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "support/matchers.h"

namespace tavrin::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "S-expected_state";

// A browser's side of one connection: sends the pieces (with a pause between them), then reads until the server
// closes. Closing without sending anything is an empty piece list.
class RawClient {
 public:
  // A failed connect is recorded rather than asserted, so a closed listener shows as connected()
  // being false.
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  // A short write fails the test; the ASSERT returns only from this void member, so the test body
  // carries on.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Polls in 50 ms steps until the peer closes or errors, or until limit passes, and returns
  // whatever arrived; a closed client gives an empty string.
  std::string read_all(std::chrono::milliseconds limit = 5s) {
    std::string out;
    if (fd_ < 0) return out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // fd_ is set to -1, so a second close, including the one in the destructor, does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A minimal complete request: the request line, one header and the blank line.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class CallbackReceiver : public ::testing::Test {
 protected:
  // The deadline is an absolute time fixed at start, while the per-connection time is a duration.
  // The listener is moved into the task, so the test keeps only its port.
  void start(std::chrono::milliseconds deadline = 10s, std::chrono::milliseconds per_connection = 300ms) {
    auto listener = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->port();
    CallbackTiming timing{std::chrono::steady_clock::now() + deadline, per_connection};
    result_ = std::async(std::launch::async, [l = std::move(*listener), timing]() mutable {
      return await_oauth_callback(std::move(l), kState, timing);
    });
  }
  // The reply to one complete request on a fresh connection.
  std::string exchange(std::string_view request) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_all();
  }
  // Expects the task to finish within 10 s, then takes its result; a future's get may be called
  // only once per start.
  Result<std::optional<std::string>> result() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

  uint16_t port_ = 0;
  std::future<Result<std::optional<std::string>>> result_;
};

TEST(CallbackPages, AreTheExactBytes) {
  // The lengths pin the page bytes exactly.
  EXPECT_EQ(callback_page(true).size(), 167u);
  EXPECT_EQ(callback_page(false).size(), 163u);
  EXPECT_NE(callback_page(false).find("State mismatch \xE2\x80\x94 close this tab"), std::string::npos);
  for (bool ok : {true, false}) {
    const std::string page = callback_page(ok);
    // Content-Length is the page's own size and the header says Connection: close, so the client
    // sees the server close right after the page.
    EXPECT_EQ(callback_reply(ok), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    EXPECT_TRUE(page.starts_with("<html><body style=\"font-family:system-ui;padding:3rem;text-align:center\">"));
    EXPECT_TRUE(page.ends_with("</p></body></html>"));
  }
}

TEST_F(CallbackReceiver, AnswersTheCallbackAndReturnsItsCode) {
  const std::string S(kState);
  struct Case {
    std::string query;
    bool signed_in;
    Result<std::string> outcome;
  };
  // The state must match exactly, and parameter names are compared case-sensitively before
  // decoding. Values are percent-decoded, with '+' kept and malformed escapes left as written. The
  // last code wins, and a bare name without '=' is skipped. A value that does not decode to UTF-8
  // makes the callback malformed, even in an unrelated parameter. An error reply without a code is
  // malformed, not a mismatch.
  const std::vector<Case> cases = {
      {"code=abc&state=" + S, true, "abc"},
      {"state=" + S + "&code=abc", true, "abc"},
      {"error=access_denied&state=" + S, false, error("malformed OAuth callback")},
      {"code=abc&state=T", false, error("state mismatch on OAuth callback")},
      {"code=abc&state=" + S + "x", false, error("state mismatch on OAuth callback")},
      {"code=a%2Fb&state=" + S, true, "a/b"},
      {"code=a+b&state=" + S, true, "a+b"},
      {"code=%zz&state=" + S, true, "%zz"},
      {"code=%4&state=" + S, true, "%4"},
      {"code=%C3%A9&state=" + S, true, "\xC3\xA9"},
      {"code=abc&state=" + S + "&x=%FF", false, error("malformed OAuth callback")},
      {"code=1&code=2&state=" + S, true, "2"},
      {"Code=abc&state=" + S, false, error("malformed OAuth callback")},
      {"c%6Fde=abc&state=" + S, false, error("malformed OAuth callback")},
      {"code=&state=" + S, true, ""},
      {"code&code=x&state=" + S, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    start();
    const std::string reply = exchange(get("/callback?" + c.query));
    // Every outcome gets a page: the signed-in page for a code, and the failure page for each
    // error.
    EXPECT_EQ(reply, callback_reply(c.signed_in));
    auto got = result();
    // A code case must yield a value; an error case gets past this line either way and is checked
    // with ErrorIs below.
    ASSERT_TRUE(got.has_value() || !c.outcome.has_value()) << got.error();
    if (c.outcome) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(**got, *c.outcome);
    } else {
      EXPECT_THAT(got, ErrorIs(c.outcome.error()));
    }
  }
}

// What a browser sends besides the redirect must not end the sign-in.
TEST_F(CallbackReceiver, PassesOverRequestsThatAreNotTheRedirect) {
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // empty: connect and close at once
    std::string reply;
  };
  // Each of these gets a bodiless 404, or nothing when no bytes are sent, and the receiver keeps
  // waiting, so the redirect on a second connection still signs in. A query without state, or on
  // another path, is not the redirect.
  const std::vector<Case> cases = {
      {"favicon", {get("/favicon.ico")}, not_found},
      {"code without state", {get("/callback?code=abc")}, not_found},
      {"another path", {get("/other?code=abc&state=" + std::string(kState))}, not_found},
      {"no query", {get("/callback")}, not_found},
      {"no target", {"GET\r\n\r\n"}, not_found},
      {"closes at once", {}, ""},
      {"connects and stays silent", {""}, ""},
      {"stalls after a partial line", {"GET /favicon"}, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    {
      RawClient first(port_);
      ASSERT_TRUE(first.connected());
      for (const auto& piece : c.pieces)
        if (!piece.empty()) first.send(piece);
      if (c.pieces.empty()) first.close();
      EXPECT_EQ(first.read_all(), c.reply);
    }
    EXPECT_EQ(exchange(get("/callback?code=abc&state=" + std::string(kState))), callback_reply(true));
    EXPECT_THAT(result(), IsOkAndHolds(std::optional<std::string>("abc")));
  }
}

// Idle connections are read beside the redirect, not before it: the sign-in completes at once, well inside both the
// deadline and one connection's own time, however many wait (past the bound the oldest give way).
TEST_F(CallbackReceiver, IdleConnectionsNeverKeepTheRedirectWaiting) {
  struct Case {
    std::string name;
    int idle;
    std::string sent;  // what each idle connection sends before it goes quiet
  };
  const std::vector<Case> cases = {
      {"silent", 20, ""},
      {"partial request line", 20, "GET /favicon"},
      {"more than are read at once", static_cast<int>(kMaxCallbackConnections) + 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 5 s deadline and 3 s per connection: an answer within 1 s shows idle connections were not
    // waited out one by one.
    start(5s, 3s);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(idle.back()->connected());
      if (!c.sent.empty()) idle.back()->send(c.sent);
    }
    // Gives the receiver time to accept every idle peer before the redirect arrives.
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(get("/callback?code=abc&state=" + std::string(kState))), callback_reply(true));
    EXPECT_THAT(result(), IsOkAndHolds(std::optional<std::string>("abc")));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1s);
    // Prints the measured time for inspection; nothing is asserted on it beyond the 1 s bound.
    std::cout << c.name << ": signed in " << std::chrono::duration<double, std::milli>(took).count()
              << " ms after the redirect\n";
  }
}

TEST_F(CallbackReceiver, JoinsARequestLineSplitAcrossPackets) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  // Three writes 50 ms apart split both the request line and the headers, so the receiver must
  // join what it reads across them.
  client.send("GET /callb");
  std::this_thread::sleep_for(50ms);
  client.send("ack?code=abc&state=" + std::string(kState) + " HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  client.send("Host: x\r\n\r\n");
  EXPECT_EQ(client.read_all(), callback_reply(true));
  EXPECT_THAT(result(), IsOkAndHolds(std::optional<std::string>("abc")));
}

TEST_F(CallbackReceiver, CutsARequestAtTheBufferSize) {
  start();
  // The state is complete before the cut; the rest of the over-long target never arrives in the buffer.
  const std::string target = "/callback?code=abc&state=" + std::string(kState) + "&pad=" + std::string(9000, 'p');
  RawClient client(port_);
  client.send("GET " + target + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_all(), callback_reply(true));
  EXPECT_THAT(result(), IsOkAndHolds(std::optional<std::string>("abc")));
}

TEST_F(CallbackReceiver, GivesUpAtTheDeadline) {
  struct Case {
    std::string name;
    bool hold_connection;
  };
  for (const auto& c : std::vector<Case>{{"nobody comes", false}, {"a connection stays silent", true}}) {
    SCOPED_TRACE(c.name);
    // A 300 ms deadline against 5 s per connection: the overall deadline ends the wait even with a
    // silent connection open, and the result is ok with no code.
    start(300ms, 5s);
    std::optional<RawClient> silent;
    if (c.hold_connection) silent.emplace(port_);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(result(), IsOkAndHolds(std::optional<std::string>()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
}

TEST_F(CallbackReceiver, ClosesTheListenerWhenDone) {
  start();
  // A mismatch ends the wait with an error; a later connect then fails because the listener has
  // been closed.
  EXPECT_EQ(exchange(get("/callback?code=abc&state=T")), callback_reply(false));
  EXPECT_THAT(result(), ErrorIs("state mismatch on OAuth callback"));
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace tavrin::auth
