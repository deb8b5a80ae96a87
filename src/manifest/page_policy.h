#pragma once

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

}  // namespace tavrin::manifest
