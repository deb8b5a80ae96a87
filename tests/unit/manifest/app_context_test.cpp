#include "manifest/app_context.h"

#include <gtest/gtest.h>

#include "manifest/page_policy.h"
#include "support/matchers.h"

namespace tavrin::manifest {
namespace {

TEST(AppContext, OneMainWindowAsConfigured) {
  const AppContext context = build_app_context();
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(context.window("Main"), nullptr);

  EXPECT_EQ(main->title, "Tavrin");
  EXPECT_EQ(main->size, (LogicalSize{1500, 940}));
  EXPECT_EQ(main->min_size, (LogicalSize{760, 560}));
  EXPECT_EQ(main->max_size, std::nullopt);
  EXPECT_EQ(main->background, (Rgba{0x0b, 0x12, 0x20, 0xff}));
  EXPECT_TRUE(main->resizable);
  EXPECT_FALSE(main->centered);
  EXPECT_FALSE(main->builtin_zoom_keys);

  EXPECT_EQ(context.identity.identifier, "com.pellisk.tavrin.cabrane");
  EXPECT_EQ(context.identity.product_name, "Tavrin");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
}

// The start address only works if the pieces agree: it is the local origin, the window may stay there, the bridge
// is injected, the page may call the command it polls, and the asset map serves the page for its path.
TEST(AppContext, StartPageIsServedBridgedAndGranted) {
  const AppContext context = build_app_context();
  const std::string& url = context.window("main")->url;
  EXPECT_EQ(url, "tavrin://localhost/index.html");
  EXPECT_TRUE(navigation_allowed(url));
  EXPECT_TRUE(bridge_allowed_for(url));
  EXPECT_THAT(check_command_access(context.access, "main", url, "cabrane_ready"), IsOk());
  EXPECT_EQ(context.access, access_table());

  const std::string path = url.substr(std::string("tavrin://localhost").size());
  const auto page = context.assets.find(path);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page, find_asset("/"));
}

TEST(AppContext, KeepsTheAssetMapItIsGiven) {
  const unsigned char empty_brotli[] = {0x06};  // an empty brotli stream
  const StoredAsset entry{.key = "/only.txt", .mime = "text/plain", .brotli = empty_brotli, .size = 0};
  const AppContext context = build_app_context(AssetMap(std::span(&entry, 1)));
  EXPECT_EQ(context.assets.keys(), std::vector<std::string>{"/only.txt"});
  const auto asset = context.assets.get("/only.txt");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->bytes, "");
}

TEST(WindowIcon, OpaqueNavySquareWithTransparentCorners) {
  const WindowIcon icon = default_window_icon();
  auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>(y * kIconSide + x) * 4 + 3]; };
  for (const auto& [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) {
    SCOPED_TRACE(testing::Message() << "corner " << x << "," << y);
    EXPECT_EQ(alpha(x, y), 0);
  }
  for (const auto& [x, y] : {std::pair{8, 8}, {0, 8}, {15, 8}, {8, 0}, {8, 15}, {2, 2}, {13, 13}}) {
    SCOPED_TRACE(testing::Message() << "inside " << x << "," << y);
    EXPECT_EQ(alpha(x, y), 255);
  }
  const std::size_t centre = (8 * kIconSide + 8) * 4;
  EXPECT_LT(icon[centre], icon[centre + 2]);  // blue dominates: navy
  EXPECT_LT(icon[centre + 2], 0x80);          // and dark
}

}  // namespace
}  // namespace tavrin::manifest
