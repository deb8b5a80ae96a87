#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "install_guard/duplicate_scan.h"
#include "webview/webview.h"

namespace tavrin {

// Set by dismiss_duplicate_notice and never cleared: no page of this run gets the banner afterwards.
extern std::atomic<bool> DUPLICATE_NOTICE_DISMISSED;

// One banner row.
struct BannerItem {
  std::string path;
  std::string action;  // "trash" or "eject"
  std::string text;
  std::string button;
};

std::vector<BannerItem> banner_items(const std::vector<DuplicateCopy>& copies);

// The items as a compact JSON array that is inert inside script text: '<', '>', '&', U+2028 and U+2029 are
// written as \u escapes, so no path can close a script element or end a line of script.
std::string banner_items_json(const std::vector<BannerItem>& items);

// The page script with the items in place.
std::string banner_script(std::string_view items_json);

// The engine's UI: host exactly "127.0.0.1" with the port 8901 spelled out.
bool is_engine_ui_url(std::string_view url);

// Shows the banner in `view` when there is something to show, nothing was dismissed and the view shows the
// engine's UI. Call on the main thread; fails silently.
void inject_duplicate_banner(webview::Webview& view, const DuplicateCopyList& copies = DUPLICATE_COPIES,
                             const std::atomic<bool>& dismissed = DUPLICATE_NOTICE_DISMISSED);

}  // namespace tavrin
