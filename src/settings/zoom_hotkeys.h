#pragma once

#include <string_view>

namespace tavrin {

// Run in every page after each finished load. Ctrl/Cmd with "+"/"=" or "-"/"_" steps the zoom, with "0" resets it,
// through window.__TAVRIN__.invoke; a badge shows the result and the page event "qz-ui-zoom" carries the ZoomStatus.
// The page global __qzZoomHotkeys keeps a second run in the same page from adding a second listener.
[[nodiscard]] std::string_view zoom_hotkey_script();

}  // namespace tavrin
