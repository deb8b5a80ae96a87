/*
 * Tests the HTTP layer against an httplib server on loopback in the same process. Covered areas
 * are status texts, form encoding, and CurlHttpClient::send for plain, streamed, size-limited,
 * cancelled and stalled transfers, plus exit, proxy and TLS handling. Each fixture test registers
 * routes on server_ before start, sends requests built by get, post_json or post_form with a
 * time-out, and checks either the Response or the exact error text. Helper classes shape what the
 * server sends or set process environment variables for the length of one test.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "support/hostile_files.h"
#include "support/loopback_server.h"
#include "support/matchers.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::closed_port;

using tavrin::testing::LoopbackServer;

// status_text puts the code before its reason phrase. It falls back to <unknown status code> for
// codes with no phrase, including 306 and in-range codes such as 299. reason_phrase returns no
// value for such codes.
TEST(HttpStatusText, ReasonPhrasesAndUnknownCodes) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {306, "306 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
  }
  EXPECT_FALSE(reason_phrase(999).has_value());
}

// Spaces become +. Letters, digits and *-._ stay as they are. Every other byte, tilde included,
// becomes % with two upper-case hex digits. Fields are joined with &, and an empty value keeps its
// =.
TEST(HttpForm, EncodesEveryByteClass) {
  struct Case {
    std::vector<Field> fields;
    const char* encoded;
  } cases[] = {
      {{{"grant_type", "authorization_code"}}, "grant_type=authorization_code"},
      {{{"a", "x y"}, {"b", "1+2=3&4"}}, "a=x+y&b=1%2B2%3D3%264"},
      {{{"redirect_uri", "http://127.0.0.1:8902/callback"}}, "redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback"},
      {{{"keep", "AZaz09*-._"}, {"tilde", "~"}}, "keep=AZaz09*-._&tilde=%7E"},
      {{{"utf8", "\xC3\xA9"}, {"empty", ""}}, "utf8=%C3%A9&empty="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(form_urlencode(c.fields), c.encoded);
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  CurlHttpClient client_;
};

// Error statuses are answers, not failures: send succeeds for 404 and 503 and keeps the body,
// which is empty when the route sets none.
TEST_F(HttpClientTest, AnswersOfEveryStatusCarryTheirBody) {
  server_.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  server_.routes().Get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server_.start();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/ok", 200, "hello"}, {"/missing", 404, "nothing here"}, {"/down", 503, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = client_.send(get(server_.url(c.path), 5s));
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_FALSE(response->stopped);
  }
}

TEST_F(HttpClientTest, PostsJsonAndFormBodiesWithTheirContentType) {
  std::string seen_type, seen_body;
  server_.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.set_content("{}", "application/json");
  });
  server_.start();

  auto json = client_.send(post_json(server_.url("/echo"), R"({"refresh_token":"r"})", 5s));
  ASSERT_THAT(json, IsOk());
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"refresh_token":"r"})");

  auto form = client_.send(post_form(server_.url("/echo"), {{"code", "a b"}, {"state", "s"}}, 5s));
  ASSERT_THAT(form, IsOk());
  EXPECT_EQ(seen_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_body, "code=a+b&state=s");
}

// 3 << 20 is 3 MiB. asked_to_continue starts true, so the check passes only if the handler ran and
// saw no Expect header.
TEST_F(HttpClientTest, LargeBodiesAreSentWithoutAskingToContinue) {
  std::string seen_body;
  bool asked_to_continue = true;
  server_.routes().Post("/big", [&](const httplib::Request& req, httplib::Response&) {
    seen_body = req.body;
    asked_to_continue = req.has_header("Expect");
  });
  server_.start();
  const std::string big(3 << 20, 'x');
  auto response = client_.send(post_json(server_.url("/big"), big, 10s));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(seen_body.size(), big.size());
  EXPECT_FALSE(asked_to_continue);
}

// The client hands back the 302 itself and never requests /to.
TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  std::atomic<int> target_hits = 0;
  server_.routes().Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
  server_.routes().Get("/to", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server_.start();
  auto response = client_.send(get(server_.url("/from"), 5s));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(target_hits, 0);
}

// A refused connection on the port closed_port picks and an unsupported scheme both give the send
// error, with the full URL in parentheses.
TEST_F(HttpClientTest, NothingReceivedIsTheSendErrorWithTheUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/auth/refresh";
  EXPECT_THAT(client_.send(post_json(refused, "{}", 5s)),
              ErrorIs("error sending request for url (" + refused + ")"));
  EXPECT_THAT(client_.send(get("ftp://127.0.0.1/file", 5s)), ErrorIs("error sending request for url (ftp://127.0.0.1/file)"));
}

// The time-out bounds the whole call. A reply 1.5 s late fails after about 300 ms, well inside the
// 1200 ms check. A body whose second chunk is 1.5 s late fails with the body error, not the send
// error.
TEST_F(HttpClientTest, TimeOutCoversTheAnswerAndTheWholeBody) {
  server_.routes().Get("/slow-answer", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  server_.routes().Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  server_.start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(client_.send(get(server_.url("/slow-answer"), 300ms)),
              ErrorIs("error sending request for url (" + server_.url("/slow-answer") + ")"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  EXPECT_THAT(client_.send(get(server_.url("/slow-body"), 300ms)),
              ErrorIs("error reading response body for url (" + server_.url("/slow-body") + ")"));
}

// With a stream set, the status goes to the first callback and the chunks to the second, leaving
// body empty. The route writes ten bytes per call until offset 30, so three chunks give 30
// characters.
TEST_F(HttpClientTest, StreamDeliversChunksAndCanStop) {
  server_.routes().Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 30) {
        sink.done();
        return true;
      }
      sink.write("0123456789", 10);
      return true;
    });
  });
  server_.routes().Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not pulled", "text/plain");
  });
  server_.start();

  std::string received;
  int status_seen = 0;
  Request whole = get(server_.url("/lines"), 5s);
  whole.stream = Stream{[&](int status) {
                          status_seen = status;
                          return Flow::Continue;
                        },
                        [&](std::string_view chunk) {
                          received.append(chunk);
                          return Flow::Continue;
                        }};
  auto done = client_.send(whole);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(received, "012345678901234567890123456789");
  EXPECT_TRUE(done->body.empty());
  EXPECT_FALSE(done->stopped);

  // A cancel at the first chunk ends the transfer without an error.
  int chunks = 0;
  // nullptr leaves out the status callback; Flow::Stop at the first chunk sets stopped and still
  // returns a success.
  Request cancelled = get(server_.url("/lines"), 5s);
  cancelled.stream = Stream{nullptr, [&](std::string_view) {
                              ++chunks;
                              return Flow::Stop;
                            }};
  auto stopped = client_.send(cancelled);
  ASSERT_THAT(stopped, IsOk());
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(chunks, 1);

  // A status the caller does not want: the body is never handed over.
  bool chunk_seen = false;
  Request refused = get(server_.url("/refused"), 5s);
  // Stopping at the status still returns the status with stopped set as a success, which lets
  // callers tell a refused status from a transport error.
  refused.stream = Stream{[](int status) { return is_success(status) ? Flow::Continue : Flow::Stop; },
                          [&](std::string_view) {
                            chunk_seen = true;
                            return Flow::Continue;
                          }};
  auto not_found = client_.send(refused);
  ASSERT_THAT(not_found, IsOk());
  EXPECT_EQ(not_found->status, 404);
  EXPECT_TRUE(not_found->stopped);
  EXPECT_FALSE(chunk_seen);
}

// Serves `piece` over and over until the client goes away (or the test releases it), counting what it wrote.
class Flood {
 public:
  // Each provider call writes the whole 64 KiB piece_, or less for a declared length.
  Flood() : piece_(64 * 1024, 'x') {}
  // Releasing here makes any provider still running on a server thread return false.
  ~Flood() { release(); }
  // No declared length: the client only learns the size by reading.
  void serve_endless(httplib::Server& server, const std::string& path) {
    server.Get(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        // Returning false ends the response, both once the test has released the flood and once a
        // write fails because the client went away.
        if (released_) return false;
        if (!sink.write(piece_.data(), piece_.size())) return false;
        written_ += piece_.size();
        return true;
      });
    });
  }
  // A declared length, as a server that knows its huge answer sends it.
  void serve_declared(httplib::Server& server, const std::string& path, size_t length) {
    server.Get(path, [this, length](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(length, "application/json",
                               [this, length](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (released_) return false;
                                 // The last write is cut to what remains of length. For example,
                                 // 128 * 1024 is exactly two full 64 KiB pieces.
                                 const size_t n = std::min(piece_.size(), length - offset);
                                 if (!sink.write(piece_.data(), n)) return false;
                                 written_ += n;
                                 return true;
                               });
    });
  }
  size_t written() const { return written_; }
  void release() { released_ = true; }

 private:
  std::string piece_;
  // Both are atomic because the providers run on server threads while the test reads written_ and
  // sets released_.
  std::atomic<size_t> written_ = 0;
  std::atomic<bool> released_ = false;
};

// Each case bounds both time and resident memory, so reading must stop once body_limit is passed
// and neither the endless body nor the 200 MB one is held. A body of exactly the limit fits; with
// a limit one byte smaller it fails with kDecodeErrorText.
TEST_F(HttpClientTest, BodiesOverTheLimitFailWithTheDecodeTextAndNothingMoreIsRead) {
  Flood flood;
  flood.serve_endless(server_.routes(), "/endless");
  flood.serve_declared(server_.routes(), "/tags-200mb", 200'000'000);
  flood.serve_declared(server_.routes(), "/two-pieces", 128 * 1024);
  server_.start();
  struct Case {
    const char* path;
    size_t limit;
    bool fits;
  } cases[] = {
      {"/endless", kDefaultBodyLimit, false},  {"/endless", 8 * 1024 * 1024, false},
      {"/tags-200mb", 8 * 1024 * 1024, false}, {"/two-pieces", 128 * 1024, true},
      {"/two-pieces", 128 * 1024 - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    Request request = get(server_.url(c.path), 10s);
    request.body_limit = c.limit;
    const size_t resident_before = testing::resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    auto response = client_.send(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the call's own bound; it ends in milliseconds
    // The 32 MiB of headroom is added to whatever slack a sanitizer build needs.
    EXPECT_LT(testing::resident_bytes(), resident_before + 32 * 1024 * 1024 + testing::sanitizer_memory_slack());
    if (c.fits) {
      ASSERT_THAT(response, IsOk());
      EXPECT_EQ(response->body.size(), c.limit);
    } else {
      EXPECT_THAT(response, ErrorIs(std::string(kDecodeErrorText)));
    }
  }
  // What the kernel's socket buffers took is all the server got rid of: the client stopped reading.
  EXPECT_LT(flood.written(), size_t{200} * 1024 * 1024);
}

// An exception from the chunk or status callback gives the body error, and one from the cancel
// check gives the send error. The same client then completes a normal request.
TEST_F(HttpClientTest, CallbacksThatThrowEndTheTransferAndFailTheCall) {
  server_.routes().Get("/body",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  server_.start();
  const std::string url = server_.url("/body");
  struct Case {
    const char* name;
    std::function<void(Request&)> arm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"chunk out of memory",
       [](Request& r) {
         r.stream = Stream{nullptr, [](std::string_view) -> Flow { throw std::bad_alloc(); }};
       },
       body_error_text(url)},
      {"status throws",
       [](Request& r) {
         r.stream = Stream{[](int) -> Flow { throw std::runtime_error("no"); }, nullptr};
       },
       body_error_text(url)},
      {"cancel check out of memory", [](Request& r) { r.cancelled = []() -> bool { throw std::bad_alloc(); }; },
       send_error_text(url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(url, 5s);
    c.arm(request);
    EXPECT_THAT(client_.send(request), ErrorIs(c.error));
  }
  // The client is still whole afterwards.
  auto again = client_.send(get(url, 5s));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->body, "abc");
}

// Sends its headers and first bytes, then nothing until released: a server gone quiet mid-answer.
class QuietServer {
 public:
  // The handlers hold the flag themselves: they are still waiting on it after this object is gone, until the
  // server they run in is stopped.
  explicit QuietServer(httplib::Server& server) {
    // The shared_ptr is captured by value, so the flag outlives this object for as long as the
    // handlers need it. After the first five bytes, the provider polls every 20 ms until released,
    // then ends the response by returning false.
    server.Get("/quiet", [released = released_](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [released](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        while (!*released) std::this_thread::sleep_for(20ms);
        return false;
      });
    });
  }
  // Setting the flag lets waiting providers return, so the server can stop.
  ~QuietServer() { *released_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Both requests have 30 s time-outs. A cancel flag set after 300 ms ends the first one with
// stopped set and no error. A 1 s stall_limit ends the second one with the body error. Each
// finishes well inside its time-out.
TEST_F(HttpClientTest, CancelAndStallLimitEndAQuietTransferLongBeforeItsTimeOut) {
  QuietServer quiet(server_.routes());
  server_.start();
  const std::string url = server_.url("/quiet");

  std::atomic<bool> cancel = false;
  Request cancellable = get(url, 30s);
  cancellable.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto cancelled = client_.send(cancellable);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_TRUE(cancelled->stopped);

  Request stalling = get(url, 30s);
  stalling.stall_limit = 1s;
  started = std::chrono::steady_clock::now();
  EXPECT_THAT(client_.send(stalling), ErrorIs(body_error_text(url)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// begin_exit changes process-wide state for good, so the check runs in a death-test child and
// reports through its exit code. The transfer already running must stop within 3 s, exiting() must
// report true, and a transfer started afterwards must also come back stopped.
TEST(HttpClientExit, BeginExitEndsRunningAndLaterTransfers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The flag is process-wide for good, so it is raised in a child of its own.
  EXPECT_EXIT(
      {
        LoopbackServer server;
        QuietServer quiet(server.routes());
        server.start();
        std::thread exit_soon([] {
          std::this_thread::sleep_for(300ms);
          begin_exit();
        });
        const auto started = std::chrono::steady_clock::now();
        auto running = CurlHttpClient().send(get(server.url("/quiet"), 30s));
        exit_soon.join();
        const bool quick = std::chrono::steady_clock::now() - started < 3s;
        auto later = CurlHttpClient().send(get(server.url("/quiet"), 30s));
        const bool ok = quick && running && running->stopped && exiting() && later && later->stopped;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpLoopback, HostsOfThisMachineOnly) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:11434/api/tags", true},
      {"http://127.8.9.10/", true},
      {"http://localhost:8901/", true},
      {"http://LocalHost/", true},
      {"http://[::1]:9000/health", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"https://localhost.example.com/", false},
      {"https://127.0.0.1.example.com/", false},
      {"https://identity.example.com/v1/auth/refresh", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
  }
}

// Each of the four loopback entries is appended only if it is absent, comparing comma-separated
// items with spaces trimmed. The existing text is kept as written, and a trailing comma is not
// doubled. localhost.example.com does not count as localhost.
TEST(HttpLoopback, NoProxyListGainsTheLoopbackHostsItLacks) {
  struct Case {
    const char* existing;
    const char* expected;
  } cases[] = {
      {"", "localhost,127.0.0.1,127.0.0.0/8,::1"},
      {"corp.example.com", "corp.example.com,localhost,127.0.0.1,127.0.0.0/8,::1"},
      {"localhost, 127.0.0.1,", "localhost, 127.0.0.1,127.0.0.0/8,::1"},
      {"::1,127.0.0.0/8,127.0.0.1,localhost", "::1,127.0.0.0/8,127.0.0.1,localhost"},
      {"localhost.example.com", "localhost.example.com,localhost,127.0.0.1,127.0.0.0/8,::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(no_proxy_with_loopback(c.existing), c.expected);
  }
}

// Every variable a managed machine may set, pointing at `proxy`.
class ProxyEnvironment {
 public:
  // Sets all six proxy variables to proxy and unsets both no_proxy spellings. Each change is a
  // ScopedEnv held in vars_ for this object's lifetime.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      vars_.push_back(std::make_unique<testing::ScopedEnv>(name, proxy));
    for (const char* name : {"no_proxy", "NO_PROXY"})
      vars_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars_;
};

// The proxy points at a closed port, so these requests succeed only if loopback hosts bypass the
// proxy even with no_proxy unset.
TEST_F(HttpClientTest, LoopbackIsReachedDirectlyWhateverTheProxyVariables) {
  server_.routes().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  server_.start();
  ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closed_port()));
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {server_.url("/api/tags"), "http://localhost:" + port + "/api/tags"}) {
    SCOPED_TRACE(url);
    auto response = client_.send(get(url, 5s));
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->body, R"({"models":[]})");
  }
}

TEST_F(HttpClientTest, OtherHostsKeepTheEnvironmentsProxy) {
  // The test server plays the proxy: a proxied request names the whole URL in its request line.
  std::string target;
  server_.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  server_.start();
  ProxyEnvironment proxy(server_.url(""));
  auto response = client_.send(get("http://models.example.invalid/api/tags", 5s));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(target, "http://models.example.invalid/api/tags");
}

// A throw-away CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool.
class TestCa {
 public:
  TestCa() {
    const std::string d = dir_.path().string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=tavrin-test-ca; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext";
    ok_ = std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_.path() / name).string(); }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

// The test CA is trusted when named through either SSL_CERT_FILE or CURL_CA_BUNDLE; the other
// variable is unset each time so only one source applies. With both unset, verification fails with
// the send error.
TEST(HttpClientTls, TrustsOnlyTheConfiguredCa) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test certificates";
  LoopbackServer server(std::make_unique<httplib::SSLServer>(ca.file("server.pem").c_str(), ca.file("server.key").c_str()));
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  server.start();
  const std::string url = server.url("/hello", "https");
  CurlHttpClient client;

  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    SCOPED_TRACE(variable);
    testing::ScopedEnv unset_other(variable == std::string("SSL_CERT_FILE") ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE",
                                   std::nullopt);
    testing::ScopedEnv trust(variable, ca.file("ca.pem"));
    auto trusted = client.send(get(url, 5s));
    ASSERT_THAT(trusted, IsOk());
    EXPECT_EQ(trusted->body, "tls");
  }
  // The system's CAs do not know the test CA; there is no way to skip the check.
  testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  testing::ScopedEnv no_bundle("CURL_CA_BUNDLE", std::nullopt);
  EXPECT_THAT(client.send(get(url, 5s)), ErrorIs("error sending request for url (" + url + ")"));
}

}  // namespace
}  // namespace tavrin::http
