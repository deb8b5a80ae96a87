#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin::webview {

// One call as the bridge script posts it: {"cmd": name, "args": {...}, "token": the run's bridge token}.
struct BridgeMessage {
  std::string command;
  nlohmann::json args;  // {} when the message has none
};

// Reads a posted message. Refused with "invalid bridge message": text that is no JSON object, nests deeper than
// the shell reads, has no string "cmd", or does not carry `token`. The token is known only to the bridge script
// in the window's top frame; the message handler itself is reachable from every frame of the page, so a message
// without it comes from a frame (or a page) the bridge was never given to.
[[nodiscard]] Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token);

// Reads the bridge script's note that its page drew its first frame: {"painted": the page's URL, "token": the
// run's bridge token}. The page's URL, or nothing for anything else, a message without the token among it.
[[nodiscard]] std::optional<std::string> read_painted_message(std::string_view text, std::string_view token);

}  // namespace tavrin::webview
