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
// so every local URL the window may go to is also served.
[[nodiscard]] std::optional<std::string> local_request_path(std::string_view request_url);

// The engine's content rules (its content-blocker JSON) that keep the local pages out of frames: every load of the
// local scheme into a child frame is blocked. Neither the navigation policy nor the scheme handler learns which
// frame a load is for, and a frame-ancestors header is not applied to this scheme, so the rule does it.
[[nodiscard]] std::string local_pages_frame_rules();

}  // namespace tavrin::manifest
