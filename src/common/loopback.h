#pragma once

#include <string_view>

namespace tavrin::http {

// True when the URL's host is this machine's loopback: 127.0.0.0/8, "localhost" or ::1. The HTTP client reaches
// such hosts directly, never through a proxy of the environment; every other host keeps that proxy.
[[nodiscard]] bool is_loopback_url(std::string_view url);

}  // namespace tavrin::http
