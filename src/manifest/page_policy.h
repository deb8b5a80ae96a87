#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::manifest {

// Whether the bridge (window.__TAVRIN__) is injected into a page: only the local app origin and the engine's UI.
// The access table is still tested on every call; this keeps the bridge out of pages that could never use it.
[[nodiscard]] bool bridge_allowed_for(std::string_view url);

enum class Navigation {
  Allow,          // window "main" loads it
  OpenInBrowser,  // an http(s) link elsewhere: handed to the system browser, the window stays
  Refuse,         // anything else (file:, data:, javascript:, about:, other schemes, unreadable URLs): dropped
};

// Where a navigation of window "main" to `url` goes. Only plain web links reach the system browser, because the
// URL opener would also run local files and other scheme handlers a page could name.
[[nodiscard]] Navigation navigation_decision(std::string_view url);
[[nodiscard]] bool navigation_allowed(std::string_view url);

// The asset path ("/index.html", query and fragment kept for the asset lookup) of a request on the local app
// origin, or nothing to refuse it. The origin is compared in the same normalised form the navigation policy uses,
// so every local URL the window may go to is also served. A request made while the window's page (`page_url`, the
// top frame's address, or the address it is loading) is not itself on the local app origin comes from a frame or a
// resource inside a page of another origin: it is refused, so the local pages never show inside another page.
[[nodiscard]] std::optional<std::string> local_request_path(std::string_view request_url, std::string_view page_url);

}  // namespace tavrin::manifest
