#pragma once

#include "shell/startup.h"
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace tavrin {

// What a measuring harness may watch in the real program; the shell itself watches nothing.
struct WindowedObservers {
  std::function<void(webview::Webview&, const webview::PageLoadEvent&)> page_loaded;
  std::function<void(const std::string& command, const nlohmann::json& args)> command_called;
};

// The windowed shell: builds the shared state, the command table and the window, runs the event loop until
// the window closes (or SIGTERM/SIGINT/SIGHUP), then stops the stack. Returns the exit code.
int run_windowed_app(StartupResult& started, const WindowedObservers& observers = {});

// The page-load hook of every web view: the duplicate-copy banner when the engine's UI has finished loading,
// then the interface zoom.
void on_page_load(webview::Webview& view, const webview::PageLoadEvent& event);

}  // namespace tavrin
