#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/exit_signals.h"
#include "webview/webview.h"

namespace tavrin::webview {

// A file served on the local app origin.
struct LocalAsset {
  std::string mime_type;
  std::string bytes;
  std::optional<std::string> content_security_policy;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// An RGBA image, four bytes per pixel, rows from the top.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 1280;
  double height = 800;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool center = true;
  std::string url;  // first page; loaded again in place of a page whose web process ended
  std::optional<Colour> background;  // shown where the page paints nothing, and before it paints
  std::optional<IconImage> icon;
};

enum class Navigation {
  Allow,          // the window loads it
  OpenInBrowser,  // a plain web link: the system browser opens it, the window stays
  Refuse,         // dropped
  HandOver,       // dropped, and the window goes to ShellConfig::hand_over instead
};

// Everything the shell layer needs from the application: window, local origin, access checks, and hooks.
struct ShellConfig {
  WindowConfig window;
  std::string local_scheme = "tavrin";  // pages at tavrin://localhost/...
  std::function<std::optional<LocalAsset>(std::string_view path)> find_asset;
  // The path to look up for a request on the local scheme, or nothing to refuse it. Unset: every request is
  // refused.
  std::function<std::optional<std::string>(std::string_view request_url)> local_request_path;
  // Content-blocker rules (the engine's JSON form) installed before the first page loads; empty: none.
  std::string content_rules;
  // Whether `command` may be called from a page at `origin_url` in window `label`; the error is the refusal.
  std::function<Status(std::string_view label, std::string_view page_url, std::string_view command)> check_access;
  std::function<bool(std::string_view url)> bridge_allowed;
  std::function<Navigation(std::string_view url)> navigation;
  // Pages whose origin is only trusted while the shell vouches for the program serving it. A load of one is a
  // hand-over until its page is shown (its whole document drawn once, or its load finished). A hand-over that
  // fails, is sent elsewhere, answers with no page, or has received nothing on the window's own connections for
  // `load_limit` before it is shown sends the window to `hand_over`, with one log line per change of reason, and
  // the next one starts no sooner than 1 s later, doubling up to 20 s while they keep failing. What a shown page
  // still loads never does, and a navigation of its own that is answered with no page (a 204, a download) leaves
  // it as it is; one that fails or stalls is a failed hand-over. While one is shown, `navigation` is asked again
  // every `watch_interval` and anything but Allow sends the window there too.
  std::function<bool(std::string_view url)> guarded;
  // Where the window goes instead of a guarded page, given the URL it is leaving (the page that started the
  // load, or the guarded page itself).
  std::function<std::string(std::string_view leaving_url)> hand_over;
  std::chrono::milliseconds load_limit{20000};
  // How long the server of a guarded page has sent nothing on the window's own connections to it (the least over
  // them, each counted from its opening until data comes); nothing when none is open. WebKit shows a document
  // only once it holds 512 bytes of it, or all, so one that arrives slowly but steadily is seen only here; another
  // program's connections to that server never count. Unset: the load's start is the last arrival.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view url)> server_quiet_for;
  std::chrono::milliseconds watch_interval{1000};
  std::function<bool(const std::string& name)> is_command;
  // The command table: false when the name is unknown. The reply may come later, from any thread.
  std::function<bool(const std::string& name, nlohmann::json args, App& app, Webview& caller,
                     std::function<void(Result<std::string>)> reply)>
      invoke;
  std::function<void(Webview&, const PageLoadEvent&)> on_page_load;
  std::function<void(App&)> setup;     // once, when the application is ready
  // Once, after the event loop has ended, or when the connection to the display is lost and the loop cannot go
  // on; it ends the process with `status` (0, or 1 for the lost display) when it is done.
  std::function<void(int status)> on_exit;
  std::function<void(const std::string& url)> open_external;  // links the window may not follow
  // The signals the window ends on (its exit event), with their names for the log; any other keeps its disposition.
  std::vector<platform::ExitSignal> exit_signals;
  // The name of an exit signal that arrived before the event loop could take it ("SIGTERM"), for the window to end
  // on; empty: none did, or the program ends on it otherwise.
  std::function<std::string()> exit_requested;
};

// Runs the application until its window closes or one of its exit signals arrives; returns the exit code, or an error
// when the application cannot be built.
[[nodiscard]] Result<int> run_shell_app(ShellConfig config);

}  // namespace tavrin::webview
