#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::manifest {

// The scheme, host and port of a page URL: what the access table, the bridge injection and the navigation policy
// compare. Scheme and host are kept in lower case (both are case-insensitive); the port only when the URL spells one.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const Origin&) const = default;
};

// Reads the origin of an absolute URL of the form "scheme://host[:port][/path][?query][#fragment]".
// Anything else is refused with nothing: a URL without "//" (about:, data:, javascript:, mailto:), userinfo
// ("user@host"), an empty or percent-encoded host, a port that is empty, not decimal, written with a leading zero or
// above 65535, a backslash, and any byte outside printable ASCII. WebKit reports page URLs in this canonical form, so
// a refusal only ever turns a grant down; it never widens one.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);

// "scheme://host[:port]", as used in logs and tests.
[[nodiscard]] std::string to_string(const Origin& origin);

// The custom scheme that serves the embedded assets.
inline constexpr std::string_view kLocalScheme = "tavrin";
inline constexpr std::string_view kLocalHost = "localhost";
// tavrin://localhost
[[nodiscard]] const Origin& local_app_origin();
// http://127.0.0.1:8901, the engine's UI that the window is handed to.
[[nodiscard]] const Origin& engine_ui_origin();

}  // namespace tavrin::manifest
