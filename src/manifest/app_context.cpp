#include "manifest/app_context.h"

#include <algorithm>

namespace tavrin::manifest {

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

WindowIcon default_window_icon() {
  constexpr Rgba kNavy{.r = 0x14, .g = 0x22, .b = 0x40, .a = 0xff};
  constexpr int kRadius = 4;
  WindowIcon icon{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Offset from the nearest corner arc's centre; zero away from the corners, so only corner pixels drop out.
      const int dx = std::max({kRadius - 1 - x, x - (kIconSide - kRadius), 0});
      const int dy = std::max({kRadius - 1 - y, y - (kIconSide - kRadius), 0});
      if (dx * dx + dy * dy > (kRadius - 1) * (kRadius - 1)) continue;
      const std::size_t at = static_cast<std::size_t>(y * kIconSide + x) * 4;
      icon[at] = kNavy.r;
      icon[at + 1] = kNavy.g;
      icon[at + 2] = kNavy.b;
      icon[at + 3] = kNavy.a;
    }
  }
  return icon;
}

AppContext build_app_context(AssetMap assets) {
  WindowConfig main{
      .label = std::string(kMainWindowLabel),
      .url = std::string(kStartUrl),
      .title = "Tavrin",
      .size = {.width = 1500, .height = 940},
      .min_size = LogicalSize{.width = 760, .height = 560},
      .max_size = std::nullopt,
      .background = {.r = 0x0b, .g = 0x12, .b = 0x20, .a = 0xff},
  };

  return AppContext{
      .identity = {.product_name = "Tavrin", .version = "0.1.0", .identifier = std::string(kIdentifier)},
      .windows = {std::move(main)},
      .assets = std::move(assets),
      .icon = default_window_icon(),
      .package = {.name = "Tavrin",
                  .version = {.major = 0, .minor = 1, .patch = 0},
                  .authors = "",
                  .description = "Tavrin cabrane, the native desktop shell for the live campaign board",
                  .package_name = "tavrin-cabrane"},
      .access = build_access_table(),
  };
}

AppContext build_app_context() { return build_app_context(AssetMap::embedded()); }

}  // namespace tavrin::manifest
