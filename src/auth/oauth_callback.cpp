#include "auth/oauth_callback.h"

#include <array>
#include <vector>

#include "common/text.h"

namespace tavrin::auth {
namespace {

constexpr std::string_view kPageStyle = "font-family:system-ui;padding:3rem;text-align:center";
constexpr std::string_view kSuccessBody =
    "><h2>Signed in to Tavrin</h2><p>You can close this tab and return to the app.</p></body></html>";
constexpr std::string_view kFailureBody =
    "><h2>Login failed</h2><p>State mismatch \u2014 close this tab and try again.</p></body></html>";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The White_Space property of the Unicode character database.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Decodes one code point of valid UTF-8 text at i; returns its length.
size_t decode_valid(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<uint8_t>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace)
    if (w == c) return true;
  return false;
}

// The second white-space separated word of the request's first line.
std::optional<std::string> request_target(std::string_view request) {
  const std::string text = utf8_lossy(request);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    char32_t cp = 0;
    const size_t len = decode_valid(line, i, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  if (words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes the byte; a "%" without two hex digits stays as it is; "+" stays "+".
std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = hex_value(value[i + 1]);
      const int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

template <class Visit>
void for_each_query_piece(std::string_view query, Visit visit) {
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (!visit(piece.substr(0, eq), piece.substr(eq + 1))) return;
    }
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

}  // namespace

std::string callback_page(bool signed_in) {
  std::string page = "<html><body style=\"";
  page += kPageStyle;
  page += '"';
  page += signed_in ? kSuccessBody : kFailureBody;
  return page;
}

std::string callback_reply(bool signed_in) {
  const std::string page = callback_page(signed_in);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + page;
}

std::optional<OAuthCallback> parse_oauth_callback(std::string_view request) {
  const auto target = request_target(request);
  if (!target) return std::nullopt;
  const size_t mark = target->find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool undecodable = false;
  for_each_query_piece(std::string_view(*target).substr(mark + 1), [&](std::string_view key, std::string_view raw) {
    std::string value = percent_decode(raw);
    if (!is_valid_utf8(value)) {
      undecodable = true;
      return false;
    }
    if (key == "code") code = std::move(value);
    if (key == "state") state = std::move(value);
    return true;
  });
  if (undecodable || !code || !state) return std::nullopt;
  return OAuthCallback{std::move(*code), std::move(*state)};
}

bool is_callback_request(std::string_view request) {
  const auto target = request_target(request);
  if (!target) return false;
  const size_t mark = target->find('?');
  if (mark == std::string::npos || std::string_view(*target).substr(0, mark) != "/callback") return false;
  bool has_state = false;
  for_each_query_piece(std::string_view(*target).substr(mark + 1), [&](std::string_view key, std::string_view) {
    has_state = has_state || key == "state";
    return true;
  });
  return has_state;
}

namespace {

enum class Read { Request, Nothing, TimedOut };

// Reads one request up to the end of its headers, at most the buffer's size. A peer that closes or stalls
// before sending anything yields Nothing; the overall deadline passing yields TimedOut.
Result<Read> read_request(platform::TcpStream& stream, std::string& request, const CallbackTiming& timing) {
  const auto conn_until = std::chrono::steady_clock::now() + timing.per_connection;
  const auto until = std::min(conn_until, timing.deadline);
  while (request.size() < kCallbackBufferSize) {
    auto chunk = stream.read_some(kCallbackBufferSize - request.size(), until);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) {
      if (std::chrono::steady_clock::now() >= timing.deadline) return Read::TimedOut;
      break;  // this connection's own time is up
    }
    if ((*chunk)->empty()) break;  // the peer closed
    request += **chunk;
    if (request.find("\r\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos) break;
  }
  return request.empty() ? Read::Nothing : Read::Request;
}

}  // namespace

Result<std::optional<std::string>> await_oauth_callback(platform::TcpListener listener,
                                                        std::string_view expected_state,
                                                        const CallbackTiming& timing) {
  for (;;) {
    auto accepted = listener.accept(timing.deadline);
    if (!accepted) return std::unexpected(accepted.error());
    if (!*accepted) return std::optional<std::string>();
    platform::TcpStream stream = std::move(**accepted);
    std::string request;
    request.reserve(kCallbackBufferSize);
    auto read = read_request(stream, request, timing);
    if (!read) {
      // A connection that breaks off is a browser's business; the redirect may still come on another one.
      continue;
    }
    if (*read == Read::TimedOut) return std::optional<std::string>();
    if (*read == Read::Nothing) continue;
    if (!is_callback_request(request)) {
      stream.write_all(kNotFound);
      continue;
    }
    const auto callback = parse_oauth_callback(request);
    const bool signed_in = callback && callback->state == expected_state;
    // The outcome does not depend on the browser receiving the page.
    stream.write_all(callback_reply(signed_in));
    if (!callback) return error("malformed OAuth callback");
    if (!signed_in) return error("state mismatch on OAuth callback");
    return std::optional<std::string>(callback->code);
  }
}

}  // namespace tavrin::auth
