#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/http_client.h"

namespace dormiq {

// The base with every trailing "/" removed, followed by `path`.
std::string join_base_url(std::string_view base, std::string_view path);

// True for an absolute http or https URL that parses. The agent requests nothing else: a text without a scheme
// would otherwise be guessed to be http.
bool is_http_url(std::string_view url);

// One path segment: letters, digits, "-", "_", "~" and "." kept (a segment of only dots is encoded), every
// other byte "%XX", so the text can neither add segments nor a query.
std::string percent_encode_segment(std::string_view text);

// What `send_capped` does with the body of an answer outside 200-299.
enum class OtherStatusBody { Drop, Read };

struct SendFailure {
  int status = 0;  // the answer's status when one arrived before the failure, else 0
  std::string text;
};

// Sends the request reading at most `max_body` bytes of the answer. A refused URL, a transport failure and a
// longer body are failures; an answer outside 200-299 comes back with an empty body unless asked for.
[[nodiscard]] std::expected<tavrin::http::Response, SendFailure> send_capped(
    const tavrin::http::HttpClient& client, tavrin::http::Request request, size_t max_body,
    OtherStatusBody other = OtherStatusBody::Drop);

}  // namespace dormiq
