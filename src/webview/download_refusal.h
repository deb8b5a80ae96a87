#pragma once

#include <string>
#include <string_view>

namespace tavrin::webview {

// The log line for a download the window did not save: `page` names who asked (e.g. "the engine's page"), `address`
// what was asked for and `type` the answer's media type (empty: none was given). A data: address carries the file
// itself, so only its media type is named.
[[nodiscard]] std::string download_not_saved_line(std::string_view page, std::string_view address,
                                                  std::string_view type);

}  // namespace tavrin::webview
