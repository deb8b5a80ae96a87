#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install_guard/duplicate_banner.h"
#include "support/fake_webview.h"

namespace tavrin {
namespace {

TEST(BannerItems, TextAndButtonFollowTheAction) {
  const auto items = banner_items({{"/Users/me/Downloads/Tavrin.app", false},
                                   {"/Volumes/Tavrin 2/Tavrin.app", true},
                                   {"/opt/odd/Tavrin.app", true},
                                   {"/Users/me/\xFF/Tavrin.app", false}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].path, "/Users/me/Downloads/Tavrin.app");
  EXPECT_EQ(items[0].action, "trash");
  EXPECT_EQ(items[0].button, "Move to Trash");
  EXPECT_EQ(items[0].text,
            "Another copy of Tavrin was found at /Users/me/Downloads/Tavrin.app — you can move it to the Trash.");
  EXPECT_EQ(items[1].action, "eject");
  EXPECT_EQ(items[1].button, "Eject");
  EXPECT_EQ(items[1].text,
            "Tavrin is also on a mounted disk image (/Volumes/Tavrin 2) — eject it so it doesn't show up as a second "
            "app.");
  // No mount point to name: the copy's own path stands in.
  EXPECT_EQ(items[2].text,
            "Tavrin is also on a mounted disk image (/opt/odd/Tavrin.app) — eject it so it doesn't show up as a "
            "second app.");
  EXPECT_EQ(items[3].path, "/Users/me/\xEF\xBF\xBD/Tavrin.app");
}

TEST(BannerItemsJson, KeysInOrderAndCompact) {
  EXPECT_EQ(banner_items_json({{"/p", "trash", "t", "b"}}),
            R"([{"path":"/p","action":"trash","text":"t","button":"b"}])");
  EXPECT_EQ(banner_items_json({}), "[]");
}

TEST(BannerItemsJson, PathsCannotBreakOutOfAScript) {
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"script end tag", "/tmp/a</script><script>alert(1)</script>/Tavrin.app"},
      {"comment opener", "/tmp/<!--/Tavrin.app"},
      {"entity", "/tmp/&lt;&amp;/Tavrin.app"},
      {"line separators", "/tmp/a\xE2\x80\xA8" "b\xE2\x80\xA9" "c/Tavrin.app"},
      {"quote and backslash", "/tmp/\"');\\/Tavrin.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = banner_items({{c.path, false}});
    const std::string json = banner_items_json(items);
    for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) EXPECT_EQ(json.find(bad), std::string::npos) << bad;
    // The escapes read back to the very same texts.
    const auto parsed = nlohmann::json::parse(json);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["path"], c.path);
    EXPECT_EQ(parsed[0]["text"], items[0].text);
    // And the script carries them unchanged, in place of the placeholder.
    const std::string script = banner_script(json);
    EXPECT_NE(script.find("const items = " + json + ";"), std::string::npos);
    EXPECT_EQ(script.find("__ITEMS__"), std::string::npos);
    EXPECT_EQ(script.find("</"), std::string::npos);
  }
}

TEST(BannerScript, BuildsTextNodesNeverMarkup) {
  const std::string script = banner_script("[]");
  for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"})
    EXPECT_EQ(script.find(markup), std::string::npos) << markup;
  EXPECT_NE(script.find("textContent"), std::string::npos);
}

TEST(IsEngineUiUrl, HostExactlyLoopbackWithPort8901SpelledOut) {
  struct Case {
    const char* url;
    bool engine;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8901/", true},
      {"http://127.0.0.1:8901", true},
      {"http://127.0.0.1:8901/deep/path?x=1#y", true},
      {"https://127.0.0.1:8901/", true},  // the scheme is not looked at
      {"http://localhost:8901/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:8902/", false},
      {"http://127.0.0.2:8901/", false},
      {"http://[::1]:8901/", false},
      {"http://127.0.0.1:8901@evil.example/", false},
      {"tavrin://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_engine_ui_url(c.url), c.engine);
  }
}

TEST(InjectDuplicateBanner, OnlyWhenThereIsSomethingToShowOnTheEngineUi) {
  struct Case {
    const char* name;
    bool dismissed;
    std::vector<DuplicateCopy> copies;
    const char* url;
    bool injected;
  };
  const std::vector<DuplicateCopy> one = {{"/Users/me/Downloads/Tavrin.app", false}};
  const std::vector<Case> cases = {
      {"listed copy on the engine UI", false, one, "http://127.0.0.1:8901/index.html", true},
      {"dismissed", true, one, "http://127.0.0.1:8901/", false},
      {"nothing listed", false, {}, "http://127.0.0.1:8901/", false},
      {"local app page", false, one, "tavrin://localhost/index.html", false},
      {"engine UI by name", false, one, "http://localhost:8901/", false},
      {"no explicit port", false, one, "http://127.0.0.1/", false},
      {"no page yet", false, one, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DuplicateCopyList copies;
    copies.replace(c.copies);
    std::atomic<bool> dismissed{c.dismissed};
    testing::FakeWebview view("main", c.url);
    inject_duplicate_banner(view, copies, dismissed);
    ASSERT_EQ(view.scripts.size(), c.injected ? 1u : 0u);
    if (c.injected) {
      EXPECT_EQ(view.scripts[0], banner_script(banner_items_json(banner_items(c.copies))));
    }
  }
}

}  // namespace
}  // namespace tavrin
