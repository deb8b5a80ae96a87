#include "common/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/matchers.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::closed_port;

// An httplib server on a free loopback port, run on its own thread for one test.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~LoopbackServer() { stop(); }

  httplib::Server& routes() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server whose loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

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

TEST_F(HttpClientTest, NothingReceivedIsTheSendErrorWithTheUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/auth/refresh";
  EXPECT_THAT(client_.send(post_json(refused, "{}", 5s)),
              ErrorIs("error sending request for url (" + refused + ")"));
  EXPECT_THAT(client_.send(get("ftp://127.0.0.1/file", 5s)), ErrorIs("error sending request for url (ftp://127.0.0.1/file)"));
}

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
