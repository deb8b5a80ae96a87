#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// True when the URL's host is this machine's loopback: 127.0.0.0/8, "localhost" or ::1. The HTTP client reaches
// such hosts directly, never through a proxy of the environment; every other host keeps that proxy.
[[nodiscard]] bool is_loopback_url(std::string_view url);

// A no_proxy list that also names this machine's loopback hosts: `existing` (kept as it is, it may name hosts of
// the user's) with whichever of "localhost", "127.0.0.1", "127.0.0.0/8" and "::1" it lacks appended.
[[nodiscard]] std::string no_proxy_with_loopback(std::string_view existing);

// Sets no_proxy and NO_PROXY to their loopback-exempt forms, for what reads the environment rather than our
// client: the web view's network process (the engine's page on 127.0.0.1) and the side processes. Call before
// other threads start, as it changes the environment.
void exempt_loopback_from_environment_proxies();

}  // namespace tavrin::http
