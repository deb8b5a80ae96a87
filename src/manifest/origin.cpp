#include "manifest/origin.h"

#include <fmt/format.h>

#include <charconv>

namespace tavrin::manifest {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Registered names and IPv4 literals: letters, digits, '-' and '.'. Percent-encoding, '_' and the rest are left out
// on purpose: a host WebKit reports never carries them. Leaving out '@' also refuses every URL with userinfo, where
// "http://127.0.0.1:8901@evil/" would name the host "evil".
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') return std::nullopt;
  }

  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;

  const std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  const std::size_t port_colon = authority.rfind(':');
  const bool colon_outside_brackets =
      port_colon != std::string_view::npos && (authority.front() != '[' || port_colon > authority.find(']'));
  if (colon_outside_brackets) {
    host = authority.substr(0, port_colon);
    port = parse_port(authority.substr(port_colon + 1));
    if (!port) return std::nullopt;
  }
  if (!is_plain_host(host) && !is_ipv6_literal(host)) return std::nullopt;

  return Origin{.scheme = lowered(scheme), .host = lowered(host), .port = port};
}

std::string to_string(const Origin& origin) {
  if (origin.port) return fmt::format("{}://{}:{}", origin.scheme, origin.host, *origin.port);
  return fmt::format("{}://{}", origin.scheme, origin.host);
}

const Origin& local_app_origin() {
  static const Origin origin{.scheme = std::string(kLocalScheme), .host = std::string(kLocalHost), .port = {}};
  return origin;
}

const Origin& engine_ui_origin() {
  static const Origin origin{.scheme = "http", .host = "127.0.0.1", .port = 8901};
  return origin;
}

}  // namespace tavrin::manifest
