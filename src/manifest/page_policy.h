#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::manifest {

// Whether the engine that listens on the engine's port is ours (the shell's own check); asked only for URLs of
// the engine's origin, at the moment of the decision.
using EngineOwned = std::function<bool()>;

// Whether the bridge (window.__TAVRIN__) works for a page: the local app origin always, the engine's UI only
// while `engine_owned` holds, so a stranger that took the port never gets the engine origin's grants. The
// access table is still tested on every call.
[[nodiscard]] bool bridge_allowed_for_page(std::string_view url, const EngineOwned& engine_owned);
// The same by origin alone, as for an engine known to be ours.
[[nodiscard]] bool bridge_allowed_for(std::string_view url);

enum class Navigation {
  Allow,          // window "main" loads it
  OpenInBrowser,  // an http(s) link elsewhere: handed to the system browser, the window stays
  Refuse,         // anything else (file:, data:, javascript:, about:, other schemes, unreadable URLs): dropped
  HandOver,       // the engine's UI while the port is not our engine's: the window goes to the boot page's
                  // hand-over instead, which hands over again once our engine answers
};

// Where a navigation of window "main" to `url` goes. Only plain web links reach the system browser, because the
// URL opener would also run local files and other scheme handlers a page could name.
[[nodiscard]] Navigation navigation_decision(std::string_view url, const EngineOwned& engine_owned);
// The same by origin alone, as for an engine known to be ours.
[[nodiscard]] Navigation navigation_decision(std::string_view url);
[[nodiscard]] bool navigation_allowed(std::string_view url);

// Whether `url` is on the engine's UI origin (http://127.0.0.1:8901).
[[nodiscard]] bool is_engine_url(std::string_view url);

// The boot page's query key that sends it straight to its hand-over.
inline constexpr std::string_view kHandOverKey = "handover";

// The boot page going straight to its hand-over, which began at `since_ms` (Unix milliseconds): the page keeps
// that start, so its minute message counts from the first attempt, across returns.
[[nodiscard]] std::string hand_over_url(int64_t since_ms);
// Where the window goes back to when a load of the engine's UI that began at `leaving_url` fails, does not
// commit in time, or finds the port not ours: that boot page when it was handing over (its start kept), else a
// hand-over that begins at `now_ms`.
[[nodiscard]] std::string hand_over_return_url(std::string_view leaving_url, int64_t now_ms);

// The asset path ("/index.html", query and fragment kept for the asset lookup) of a request on the local app
// origin, or nothing to refuse it. The origin is compared in the same normalised form the navigation policy uses,
// so every local URL the window may go to is also served.
[[nodiscard]] std::optional<std::string> local_request_path(std::string_view request_url);

// The engine's content rules (its content-blocker JSON) that keep the local pages out of frames: every load of the
// local scheme into a child frame is blocked. Neither the navigation policy nor the scheme handler learns which
// frame a load is for, and a frame-ancestors header is not applied to this scheme, so the rule does it.
[[nodiscard]] std::string local_pages_frame_rules();

}  // namespace tavrin::manifest
