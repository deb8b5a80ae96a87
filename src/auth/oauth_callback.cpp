/*
 * Serves the local OAuth redirect: accepted connections are read without blocking, the request
 * target is taken from each request's first line, and the code and state are pulled from its
 * query. request_target splits the first line on Unicode white space after utf8_lossy.
 * for_each_query_piece and percent_decode feed both is_callback_request and parse_oauth_callback.
 * await_oauth_callback polls the listener and every open connection, then sleeps in wait_any until
 * the nearest time limit. Requests that are not the callback get a 404; the callback gets a page
 * whose message depends on whether its state matches.
 */
#include "auth/oauth_callback.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "common/text.h"

namespace tavrin::auth {
namespace {

constexpr std::string_view kPageStyle = "font-family:system-ui;padding:3rem;text-align:center";
// Each body starts with ">" because callback_page stops right after the closing quote of the style
// attribute, so this character closes the body tag.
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
  // The lead byte picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. For example, C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, which is in kWhiteSpace
  // and so separates words.
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut short at the end of the text is clamped, so the loop never reads past the view;
  // the code point then holds fewer continuation bits.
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
  // Only the text before the first LF is kept; a CR before it is 0x000D, which is white space, so
  // it never ends up inside a word.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    char32_t cp = 0;
    const size_t len = decode_valid(line, i, cp);
    if (is_white_space(cp)) {
      // Resetting start on every white-space code point makes a run of spaces produce no empty
      // words.
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  // A line with a single word, such as "GET", has no target.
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
    // Both hex digits must be present, so a "%4" at the very end stays "%4". A "%zz" copies the
    // "%" here and the two letters on later passes.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = hex_value(value[i + 1]);
      const int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2 * 16 + 15 = 47, which is "/".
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
    // A piece without "=" is skipped, and so is the single empty piece of an empty query. A visit
    // that returns false stops the walk.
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
  // Content-Length is the page's byte count, so the three-byte dash in the failure page is counted
  // in full.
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
  // Keys are compared undecoded. A repeated code or state keeps its last value, and the walk stops
  // at the first value that is not UTF-8 once decoded.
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
  // The path must match exactly, so "/callback/" or "/Callback" is refused. A bare "state" without
  // "=" is not counted, while "state=" with an empty value is.
  if (mark == std::string::npos || std::string_view(*target).substr(0, mark) != "/callback") return false;
  bool has_state = false;
  for_each_query_piece(std::string_view(*target).substr(mark + 1), [&](std::string_view key, std::string_view) {
    has_state = has_state || key == "state";
    return true;
  });
  return has_state;
}

namespace {

// A connection whose request is still arriving, with its own time.
struct Reading {
  platform::TcpStream stream;
  std::string request;
  platform::SteadyTime until;
};

bool has_whole_headers(const std::string& request) {
  // Headers are whole at a blank line, written with CRLF or with bare LF, or when the buffer is
  // full.
  return request.size() >= kCallbackBufferSize || request.find("\r\n\r\n") != std::string::npos ||
         request.find("\n\n") != std::string::npos;
}

}  // namespace

Result<std::optional<std::string>> await_oauth_callback(platform::TcpListener listener, std::string_view expected_state,
                                                        const CallbackTiming& timing) {
  // Connections are read side by side, each within its own time, so a browser's idle pre-connections (or anyone
  // else's) never keep the redirect waiting behind them.
  std::vector<Reading> reading;
  std::vector<const platform::TcpStream*> streams;
  // Passed as a deadline that has already gone by, so accept and read_some return at once instead
  // of waiting.
  const platform::SteadyTime now_is_past{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Reaching the deadline is not an error: the empty optional tells the caller no callback came.
    if (now >= timing.deadline) return std::optional<std::string>();
    for (;;) {
      auto accepted = listener.accept(now_is_past);
      if (!accepted) return std::unexpected(accepted.error());
      // The inner loop keeps accepting until no connection is pending.
      if (!*accepted) break;
      // Past the bound, the connection waiting longest makes room for the newcomer.
      if (reading.size() >= kMaxCallbackConnections) reading.erase(reading.begin());
      // A connection's time never runs past the overall deadline.
      reading.push_back({std::move(**accepted), {}, std::min(now + timing.per_connection, timing.deadline)});
      reading.back().request.reserve(kCallbackBufferSize);
    }
    for (size_t i = 0; i < reading.size();) {
      Reading& r = reading[i];
      bool finished = false;
      // The read shrinks as the request grows, so a request never exceeds kCallbackBufferSize;
      // once it is full, has_whole_headers finishes it.
      auto chunk = r.stream.read_some(kCallbackBufferSize - r.request.size(), now_is_past);
      if (!chunk) {
        // A connection that breaks off is a browser's business; the redirect may still come on another one.
        reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!*chunk) {
        finished = std::chrono::steady_clock::now() >= r.until;  // this connection's own time is up
      } else if ((*chunk)->empty()) {
        finished = true;  // the peer closed
      } else {
        r.request += **chunk;
        finished = has_whole_headers(r.request);
      }
      if (!finished) {
        ++i;
        continue;
      }
      Reading done = std::move(r);
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
      // A connection that closed or ran out of time without sending anything is dropped without a
      // reply.
      if (done.request.empty()) continue;
      if (!is_callback_request(done.request)) {
        done.stream.write_all(kNotFound);
        continue;
      }
      const auto callback = parse_oauth_callback(done.request);
      const bool signed_in = callback && callback->state == expected_state;
      // The outcome does not depend on the browser receiving the page.
      done.stream.write_all(callback_reply(signed_in));
      if (!callback) return error("malformed OAuth callback");
      if (!signed_in) return error("state mismatch on OAuth callback");
      return std::optional<std::string>(callback->code);
    }
    // The wait ends at the nearest connection time or the deadline, so timeouts are checked when
    // they fall due.
    auto until = timing.deadline;
    streams.clear();
    for (const Reading& r : reading) {
      until = std::min(until, r.until);
      streams.push_back(&r.stream);
    }
    if (auto waited = listener.wait_any(streams, until); !waited) return std::unexpected(waited.error());
  }
}

}  // namespace tavrin::auth
