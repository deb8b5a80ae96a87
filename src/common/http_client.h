#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavrin::http {

using Field = std::pair<std::string, std::string>;

enum class Method { Get, Post };

// What a streamed transfer does next.
enum class Flow { Continue, Stop };

// Called as the body arrives, for callers that must not hold the whole body (model pulls) or must be able to
// stop (cancel). When `on_status` answers Stop the body is not read; when `on_chunk` answers Stop the transfer
// ends at once. Either way the call succeeds with `stopped` set.
struct Stream {
  // Once, with the final status, before the first chunk.
  std::function<Flow(int status)> on_status;
  std::function<Flow(std::string_view chunk)> on_chunk;
};

// Bodies the callers capture are small records; a caller whose reply can be larger says so.
inline constexpr size_t kDefaultBodyLimit = 1024 * 1024;

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Field> headers;  // sent as given, after the defaults of the body builders
  std::string body;
  // Total time for the whole exchange: connecting, sending, and reading the whole body.
  std::chrono::milliseconds timeout{10'000};
  std::optional<Stream> stream;  // absent: the body is captured into the response
  // Most bytes of a captured body; beyond it nothing more is read and the call fails with kDecodeErrorText.
  size_t body_limit = kDefaultBodyLimit;
  // Asked about once a second even while nothing arrives; true ends the transfer, which then answers like a
  // stopped stream. A process that is exiting ends every transfer the same way (see begin_exit).
  std::function<bool()> cancelled;
  // A transfer that receives nothing for this long fails, whatever its total time-out.
  std::optional<std::chrono::seconds> stall_limit;
};

struct Response {
  int status = 0;
  std::string body;  // empty when streamed
  bool stopped = false;  // a Stream callback ended the transfer early
};

// A GET, and POSTs with the two body kinds the services take. Each sets the matching Content-Type.
[[nodiscard]] Request get(std::string url, std::chrono::milliseconds timeout);
[[nodiscard]] Request post_json(std::string url, std::string json_text, std::chrono::milliseconds timeout);
[[nodiscard]] Request post_form(std::string url, const std::vector<Field>& fields, std::chrono::milliseconds timeout);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a space as "+", every other byte "%XX".
[[nodiscard]] std::string form_urlencode(const std::vector<Field>& fields);

// The texts every caller shares, so the page sees one wording whichever service failed.
// Nothing was received (refused, unresolvable, TLS failure, time-out before a status).
[[nodiscard]] std::string send_error_text(std::string_view url);
// The body arrived but is not what the caller expects (not JSON, a missing member, a wrong type).
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";
// The status arrived but the body could not be read to its end (connection lost, time-out).
[[nodiscard]] std::string body_error_text(std::string_view url);

// The standard reason phrase of a status code, absent for a code that has none.
[[nodiscard]] std::optional<std::string_view> reason_phrase(int status);
// "503 Service Unavailable", or "599 <unknown status code>": how a status appears in error texts.
[[nodiscard]] std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The status and body of any answer, whatever its status; an error only when no complete answer was read.
  [[nodiscard]] virtual Result<Response> send(const Request& request) const = 0;
};

// libcurl: a fresh transfer per call (no connection reuse), redirects never followed (a 3xx is an answer like
// any other), only http and https, TLS verification always on. The CA file is SSL_CERT_FILE, else
// CURL_CA_BUNDLE, else the system's.
class CurlHttpClient final : public HttpClient {
 public:
  [[nodiscard]] Result<Response> send(const Request& request) const override;
};

// Ends every transfer of the process, running or to come, within about a second; for the exit path.
void begin_exit();
[[nodiscard]] bool exiting();

// One shared stateless client for code that is not handed one.
[[nodiscard]] const HttpClient& default_client();

}  // namespace tavrin::http
