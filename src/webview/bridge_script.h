#pragma once

#include <string>
#include <string_view>

namespace tavrin::webview {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "tavrin";
// Name of the handler the bridge script tells, once, that its page drew its first frame (read_painted_message).
inline constexpr std::string_view kPaintedHandler = "tavrinPainted";

// Defines window.__TAVRIN__ (invoke, event.listen, event.unlisten) in a page the bridge is allowed into, and tells
// kPaintedHandler when that page first draws. Every message it posts carries `token`, which stays inside the
// script's closure, out of reach of the page's frames.
std::string bridge_script(std::string_view token);

// Script that delivers an event to the page's listeners; name and payload are JSON-encoded, never spliced.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace tavrin::webview
