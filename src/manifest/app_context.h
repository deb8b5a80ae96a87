#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/access_table.h"
#include "manifest/asset_map.h"

namespace tavrin::manifest {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// How the webview layer creates a window. Everything not named here is the toolkit's default.
struct WindowConfig {
  std::string label;
  std::string url;  // the start page
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool centered = false;  // the window manager places it
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool accepts_dropped_files = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  Rgba background;  // shown until the page paints
  // Ctrl+/- of the web view itself stay off: the shell's zoom script owns those keys and the stored zoom.
  bool builtin_zoom_keys = false;
  bool developer_tools = false;
  bool javascript = true;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the per-user data folder
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr int kIconSide = 16;
// 16 x 16 RGBA, rows from the top.
using WindowIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

// Read-only once built; the webview layer creates window "main" from it, serves its assets at the local app origin
// and tests every page call against its access table.
struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  AssetMap assets;
  WindowIcon icon{};
  PackageInfo package;
  AccessTable access;

  // Nothing when no window has that label.
  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kIdentifier = "com.pellisk.tavrin.cabrane";
inline constexpr std::string_view kStartUrl = "tavrin://localhost/index.html";

// No I/O and no failure: every value is a constant. The asset map is moved in.
[[nodiscard]] AppContext build_app_context(AssetMap assets);
// With the assets embedded at build time.
[[nodiscard]] AppContext build_app_context();

// A dark navy square with rounded corners; the corners are transparent.
[[nodiscard]] WindowIcon default_window_icon();

}  // namespace tavrin::manifest
