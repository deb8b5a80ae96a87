/*
 * Sends one HTTP request through libcurl and collects the final status and body, or feeds them to
 * a stream, under a body limit, a time-out, a stall limit and a cancel check. `send` configures a
 * fresh easy handle per call, with no redirects, no connection reuse and certificate checks, and
 * hands a `Transfer` to three callbacks. `on_header` fixes the final status, `on_body` buffers or
 * streams the body, and `on_progress` enforces exit, cancellation and the stall limit. The
 * callbacks record why a transfer ended in `Transfer`'s flags, and `send` maps those flags to a
 * result in a fixed order.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "common/loopback.h"

namespace tavrin::http {
namespace {

// These deleters let `unique_ptr` free the handle and the header list on every return path of
// `send`, early error returns included.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe; the first request of any thread does it once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and an empty one both give nothing, so an empty SSL_CERT_FILE falls through to
// CURL_CA_BUNDLE and then to libcurl's default.
std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Set by `begin_exit` and read by every transfer's progress callback. Relaxed order is enough
// because no other data is published with the flag.
std::atomic<bool> g_exiting{false};

// Shared by the libcurl callbacks of one transfer. A callback that throws (a stream's, `cancelled`, or running
// out of memory while holding the body) ends the transfer and fails the call.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response response;
  // Set once, at the end of the first header block whose code is 200 or higher; `send` uses it to
  // tell a sending failure from a body failure.
  bool status_known = false;
  // The declared or received body exceeded `body_limit`; `send` reports this ahead of every other
  // outcome.
  bool over_limit = false;
  // A callback threw (std::bad_alloc included): the transfer was ended and the call fails.
  bool callback_failed = false;
  // Bytes moved either way, and when that count last changed: the stall limit's measure.
  curl_off_t bytes_moved = 0;
  // Starts when the transfer is created, so a transfer that never moves a byte is measured from
  // the start of `send`.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Runs the body of a libcurl callback: an exception must not unwind through libcurl's C frames, so it ends the
// transfer instead, with `abort_value` (any value libcurl takes as "stop").
template <class Body>
auto guarded(Transfer* t, decltype(std::declval<Body>()()) abort_value, Body&& body) noexcept {
  // The return type comes from the body, so `abort_value` has the same type: 1 for the progress
  // callback, 0 for the header and write callbacks.
  try {
    return body();
  } catch (...) {
    t->callback_failed = true;
    return abort_value;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, 1, [&] {
    // Exit or cancellation marks the response as stopped, which `send` returns as a success
    // carrying whatever was gathered.
    if (g_exiting.load(std::memory_order_relaxed) || (t->request->cancelled && t->request->cancelled())) {
      t->response.stopped = true;
      return 1;  // non-zero aborts the transfer
    }
    // libcurl's own low-speed check averages over several seconds, so a few early bytes would hide a stall
    // for that long; the time since the last byte is what the limit means.
    const auto now = std::chrono::steady_clock::now();
    // Any change in the combined count restarts the stall clock. With a 10 s limit, 500 bytes at
    // t=2 s and nothing after aborts the transfer at the first progress call at or after t=12 s.
    // `stopped` stays false, so `send` reports a sending or body error.
    if (received + sent != t->bytes_moved) {
      t->bytes_moved = received + sent;
      t->last_activity = now;
    } else if (t->request->stall_limit && now - t->last_activity >= *t->request->stall_limit) {
      return 1;  // fails like a broken transfer
    }
    return 0;
  });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  return guarded(t, size_t{0}, [&]() -> size_t {
    const std::string_view line(data, length);
    // A blank line ends a header block; interim 1xx blocks are followed by the final one.
    if (line != "\r\n" && line != "\n") return length;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim and later blocks pass through untouched; a 100 Continue followed by 200 OK sets
    // status 200 at the second block's blank line.
    if (code < 200 || t->status_known) return length;
    t->status_known = true;
    t->response.status = static_cast<int>(code);
    const auto& stream = t->request->stream;
    // A stream may refuse the status, e.g. a 404; `send` then returns the response with that
    // status and no body.
    if (stream && stream->on_status && stream->on_status(t->response.status) == Flow::Stop) {
      t->response.stopped = true;
      return 0;  // any short count makes libcurl end the transfer
    }
    // A declared length over the limit is refused before a byte of the body is read.
    curl_off_t declared = -1;
    // Only buffered requests check the declared length. An unknown length (-1) or a zero length
    // skips the check, leaving `on_body` to enforce the limit.
    if (!stream && curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0 && static_cast<unsigned long long>(declared) > t->request->body_limit) {
      t->over_limit = true;
      return 0;
    }
    return length;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  return guarded(t, size_t{0}, [&]() -> size_t {
    const auto& stream = t->request->stream;
    if (!stream) {
      // Subtracting from the limit, rather than adding to the size, cannot overflow, because the
      // held body never exceeds the limit. With a limit of 1000 and 900 bytes held, a 200-byte
      // chunk is refused.
      if (length > t->request->body_limit - t->response.body.size()) {
        t->over_limit = true;
        return 0;
      }
      t->response.body.append(data, length);
      return length;
    }
    // With a stream, each chunk goes to `on_chunk` and nothing is kept, so `body_limit` does not
    // apply.
    if (stream->on_chunk && stream->on_chunk(std::string_view(data, length)) == Flow::Stop) {
      t->response.stopped = true;
      return 0;
    }
    return length;
  });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Strips IPv6 brackets, a zone after "%" and one trailing dot, then lowercases ASCII. "[::1%lo]"
// becomes "::1" and is loopback; "LOCALHOST." is too. A subdomain of localhost does not match.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name == "localhost") return true;
  in_addr v4{};
  // After `ntohl` the first octet sits in the top byte, so shifting by 24 accepts every 127.x.x.x
  // address.
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first
    // octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool unreserved_form_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Letters, digits and "*-._" are copied, a space becomes "+", and every other byte becomes %XX in
// upper-case hex, with UTF-8 encoded byte by byte: "a b&é" becomes "a+b%26%C3%A9".
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved_form_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

Request get(std::string url, std::chrono::milliseconds timeout) {
  Request request;
  request.method = Method::Get;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

Request post_json(std::string url, std::string json_text, std::chrono::milliseconds timeout) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_text);
  request.timeout = timeout;
  return request;
}

Request post_form(std::string url, const std::vector<Field>& fields, std::chrono::milliseconds timeout) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_urlencode(fields);
  request.timeout = timeout;
  return request;
}

// Fields are joined by "&" in the given order. An empty vector gives an empty string, and an empty
// value gives "name=".
std::string form_urlencode(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

// libcurl's own parser extracts the host, so the check sees the host the transfer will use. A
// parse failure, or a URL without a host, counts as not loopback, so proxies stay in force.
bool is_loopback_url(std::string_view url) {
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return false;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw_host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlTextDeleter> host(raw_host);
  return is_loopback_host(host.get());
}

std::string no_proxy_with_loopback(std::string_view existing) {
  std::vector<std::string_view> named;
  for (size_t start = 0; start <= existing.size();) {
    size_t end = existing.find(',', start);
    if (end == std::string_view::npos) end = existing.size();
    std::string_view entry = existing.substr(start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) named.push_back(entry);
    start = end + 1;
  }
  std::string out(existing);
  while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
  for (std::string_view host : {"localhost", "127.0.0.1", "127.0.0.0/8", "::1"}) {
    if (std::find(named.begin(), named.end(), host) != named.end()) continue;
    if (!out.empty()) out.push_back(',');
    out += host;
  }
  return out;
}

// Rewrites both the lower-case and the upper-case variable; an unset one becomes the loopback list
// alone.
void exempt_loopback_from_environment_proxies() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    ::setenv(name, no_proxy_with_loopback(value ? value : "").c_str(), 1);
  }
}

// `send` uses this text when no final status was seen, and `body_error_text` once one was.
std::string send_error_text(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string body_error_text(std::string_view url) {
  return "error reading response body for url (" + std::string(url) + ")";
}

// Linear search over a fixed table. An unknown code gives nothing, so `status_text(599)` is "599
// <unknown status code>" while 404 gives "404 Not Found".
std::optional<std::string_view> reason_phrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr auto kPhrases = std::to_array<Phrase>({
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  });
  for (const auto& phrase : kPhrases)
    if (phrase.status == status) return phrase.text;
  return std::nullopt;
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status).value_or("<unknown status code>"));
}

// Each call builds its own easy handle and header list, so concurrent calls share only libcurl's
// one-time global initialisation.
Result<Response> CurlHttpClient::send(const Request& request) const {
  init_curl_once();
  EasyPtr curl(curl_easy_init());
  if (!curl) return error(send_error_text(request.url));
  CURL* c = curl.get();

  Transfer transfer;
  transfer.curl = c;
  transfer.request = &request;

  SlistPtr headers;
  // When the list is non-empty, `curl_slist_append` returns the same head, so the pointer is
  // released before `reset` to avoid freeing the list that is being kept. On failure the old list
  // stays owned.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  // libcurl would otherwise hold back large bodies for a "100 Continue" that some servers never send.
  bool headers_ok = add_header("Expect:");
  // Once one append fails, `&&` stops further appends and the call fails with the sending error
  // text.
  for (const auto& [name, value] : request.headers) headers_ok = headers_ok && add_header(name + ": " + value);
  if (!headers_ok) return error(send_error_text(request.url));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use SIGALRM in a threaded program
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx comes back as the response, with its own status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The CA file comes from SSL_CERT_FILE, otherwise CURL_CA_BUNDLE, otherwise libcurl's built-in
  // default.
  if (auto ca = env_path("SSL_CERT_FILE").or_else([] { return env_path("CURL_CA_BUNDLE"); }))
    curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  // The time-out covers the whole transfer; libcurl treats 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl reads the body from `request.body` in place, which stays alive because `request`
    // outlives `curl_easy_perform`.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The shell's own services on this machine are never reached through a proxy of the environment (managed
  // machines set one for everything); an empty proxy overrides every proxy variable for this transfer only.
  if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the response
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Without this the progress callback never runs, and exit, cancellation and stall would go
  // unchecked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  // The checks run in a fixed order: over limit, then callback failure, then a deliberate stop,
  // then a libcurl error, then success.
  if (transfer.over_limit) return error(std::string(kDecodeErrorText));
  if (transfer.callback_failed) {
    return error(transfer.status_known ? body_error_text(request.url) : send_error_text(request.url));
  }
  // A stop by the stream, by cancellation or by exit counts as success even though libcurl reports
  // an aborted transfer.
  if (transfer.response.stopped) return std::move(transfer.response);
  if (code != CURLE_OK) {
    if (transfer.status_known) return error(body_error_text(request.url));
    return error(send_error_text(request.url));
  }
  // No final header block was seen by the callback, so the status is read from libcurl after the
  // transfer.
  if (!transfer.status_known) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
  }
  return std::move(transfer.response);
}

// The flag is never cleared, so every later transfer aborts at its first progress call and returns
// a stopped response.
void begin_exit() { g_exiting.store(true, std::memory_order_relaxed); }

bool exiting() { return g_exiting.load(std::memory_order_relaxed); }

// A function-local static, built on first use and shared by all callers.
const HttpClient& default_client() {
  static const CurlHttpClient client;
  return client;
}

}  // namespace tavrin::http
