#pragma once

#include "shell/startup.h"
#include "webview/webview.h"

namespace tavrin {

// The windowed shell: builds the shared state, the command table and the window, runs the event loop until
// the window closes (or SIGTERM/SIGINT), then stops the stack. Returns the exit code.
int run_windowed_app(StartupResult& started);

// The page-load hook of every web view: the duplicate-copy banner when the engine's UI has finished loading,
// then the interface zoom.
void on_page_load(webview::Webview& view, const webview::PageLoadEvent& event);

}  // namespace tavrin
