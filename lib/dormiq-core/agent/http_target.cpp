/*
 * Builds and vets the URLs of the agent's outgoing HTTP requests and sends them with a cap on the
 * answer's body. `send_capped` refuses any URL that `is_http_url` rejects before calling the
 * client, then collects the body through stream callbacks, stopping at the cap or on a status
 * whose body is dropped. `join_base_url` and `percent_encode_segment` compose paths from
 * configured bases and caller-given names.
 */
#include "dormiq-core/agent/http_target.h"

#include <curl/curl.h>

#include <memory>

namespace dormiq {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The unreserved characters of RFC 3986.
bool kept_in_segment(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '.';
}

}  // namespace

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

bool is_http_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return false;
  const std::string text(url);
  // A NUL would end the C string curl reads, so it would parse a shorter URL than the one given.
  if (text.find('\0') != std::string::npos) return false;
  // No flags: the scheme must be written, nothing is guessed.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw_scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlTextDeleter> scheme(raw_scheme);
  const std::string_view name(scheme.get());
  return name == "http" || name == "https";
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be read as path steps, not as names.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (kept_in_segment(c) && !(only_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble, e.g. "/" (0x2F) becomes "%2F" and a space "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::expected<tavrin::http::Response, SendFailure> send_capped(const tavrin::http::HttpClient& client,
                                                               tavrin::http::Request request, size_t max_body,
                                                               OtherStatusBody other) {
  if (!is_http_url(request.url)) return std::unexpected(SendFailure{0, tavrin::http::send_error_text(request.url)});
  std::string body;
  int status = 0;
  bool too_long = false;
  tavrin::http::Stream stream;
  stream.on_status = [&](int answered) {
    status = answered;
    // Stopping here leaves the body of a dropped answer unread.
    const bool read = tavrin::http::is_success(answered) || other == OtherStatusBody::Read;
    return read ? tavrin::http::Flow::Continue : tavrin::http::Flow::Stop;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    // Written as a subtraction so it cannot overflow; body never grows past max_body. With
    // max_body 10, a body of 8 and a chunk of 3 stops.
    if (chunk.size() > max_body - body.size()) {
      too_long = true;
      return tavrin::http::Flow::Stop;
    }
    body.append(chunk);
    return tavrin::http::Flow::Continue;
  };
  request.stream = std::move(stream);
  auto response = client.send(request);
  // The status is whatever on_status saw before the failure, else 0.
  if (!response) return std::unexpected(SendFailure{status, std::move(response).error()});
  if (too_long) {
    return std::unexpected(SendFailure{response->status, "response body over " + std::to_string(max_body) + " bytes"});
  }
  // The chunks were collected here, so they replace whatever body the response carried.
  response->body = std::move(body);
  // The only stop remaining at this point is the one on_status asks for to drop a body.
  response->stopped = false;
  return std::move(*response);
}

}  // namespace dormiq
