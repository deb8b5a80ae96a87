/*
 * Tests the UI zoom. UiZoom holds a percent that is either the user's choice saved in ui_zoom.json
 * or an automatic percent, and the zoom is applied to the web views of a fake application. Get,
 * set, step and reset return a ZoomStatus of current percent, automatic percent and whether a
 * choice is saved. Set and step clamp into 50 to 150 and save through a temporary file; reset
 * deletes the file. Start-up fits window main to its monitor, sets the automatic percent and zooms
 * main's view, while page loads zoom any view and install hotkeys once a page has finished.
 */
#include "settings/ui_zoom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/zoom_hotkeys.h"
#include "support/fake_webview.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::FakeWebview;
using testing::FakeWindow;
using testing::read_text;
using testing::TempDir;

// The zoom over a data directory of its own, and an application with window "main" (one web view) and a second
// window whose web view shows the engine's UI, listed first so that "the first web view" is not "main"'s.
class UiZoomTest : public ::testing::Test {
 protected:
  UiZoomTest() {
    app_.add_window("engine");
    app_.add_window("main");
  }

  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path saved_file() const { return data_dir() / "ui_zoom.json"; }
  void save_file(const std::string& text) { tmp_.write("data/ui_zoom.json", text); }

  FakeWebview& main_view() { return *app_.webview_of("main"); }
  FakeWebview& engine_view() { return *app_.webview_of("engine"); }
  FakeWindow& main_window() { return *app_.find_window("main"); }

  // Both views' calls together, so a test can show that neither view was zoomed.
  std::vector<double> all_zoom_calls() {
    std::vector<double> out = main_view().zoom_calls;
    out.insert(out.end(), engine_view().zoom_calls.begin(), engine_view().zoom_calls.end());
    return out;
  }

  TempDir tmp_;
  UiZoom zoom_{data_dir()};
  FakeApp app_;
};

TEST_F(UiZoomTest, LoadsTheSavedChoiceOrTheAutomaticPercent) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    ZoomStatus expected;
  };
  // Whole numbers out of range are clamped into 50 to 150 and count as saved; negatives,
  // fractions, repeated keys, bad JSON or bad UTF-8 are ignored and give the automatic 100 with no
  // choice.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {100, 100, false}},
      {"saved 120", R"({"percent":120})", {120, 100, true}},
      {"30 is raised to 50", R"({"percent":30})", {50, 100, true}},
      {"400 is lowered to 150", R"({"percent":400})", {150, 100, true}},
      {"negative", R"({"percent":-5})", {100, 100, false}},
      {"fraction", R"({"percent":90.5})", {100, 100, false}},
      {"not JSON", "ninety", {100, 100, false}},
      {"repeated percent", R"({"percent":80,"percent":90})", {100, 100, false}},
      {"not UTF-8", "{\"percent\":80,\"x\":\"\xFF\"}", {100, 100, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    if (c.file) save_file(*c.file);
    // A fresh UiZoom for each case, since one reads the file only once.
    UiZoom zoom(data_dir());
    EXPECT_EQ(get_ui_zoom(zoom), c.expected);
  }
}

TEST_F(UiZoomTest, LoadingHappensOnceUntilReload) {
  EXPECT_EQ(get_ui_zoom(zoom_).percent, 100u);
  save_file(R"({"percent":80})");
  EXPECT_EQ(get_ui_zoom(zoom_).percent, 100u) << "a loaded percent is not read again";
  // reload forgets the loaded percent, so the next get reads the file again.
  zoom_.reload();
  EXPECT_EQ(get_ui_zoom(zoom_), (ZoomStatus{80, 100, true}));
}

TEST_F(UiZoomTest, SetUiZoomSavesClampsAndAppliesToEveryWebview) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t saved;
  };
  // 0 is raised to 50 and 1000 lowered to 150; each result is saved, applied as percent/100 to
  // both views, and read back by a new UiZoom.
  const std::vector<Case> cases = {{0, 50}, {1000, 150}, {100, 100}, {85, 85}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto status = set_ui_zoom(app_, c.requested, zoom_);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(*status, (ZoomStatus{c.saved, 100, true}));
    EXPECT_EQ(read_text(saved_file()), "{\"percent\":" + std::to_string(c.saved) + "}");
    // The temporary file used for saving must not be left behind.
    EXPECT_FALSE(fs::exists(data_dir() / "ui_zoom.json.tmp"));
    EXPECT_DOUBLE_EQ(main_view().zoom(), c.saved / 100.0);
    EXPECT_DOUBLE_EQ(engine_view().zoom(), c.saved / 100.0);
    // A new run reads the same choice back.
    UiZoom next_run(data_dir());
    EXPECT_EQ(get_ui_zoom(next_run), (ZoomStatus{c.saved, 100, true}));
  }
}

TEST_F(UiZoomTest, StepsFromTheCurrentPercentAndSavesTheResult) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> saved;  // absent: the automatic percent (95 here)
    std::int32_t delta;
    std::uint32_t result;
  };
  // A step goes to the next multiple of ten in its direction from the current percent: 95 up gives
  // 100, 95 down gives 90 and 90 down gives 80. Delta 0 saves the current 95, and results stay
  // within 50 to 150.
  const std::vector<Case> cases = {
      {"automatic 95 up", std::nullopt, 1, 100},
      {"automatic 95 down", std::nullopt, -1, 90},
      {"automatic 95, delta 0 saves it", std::nullopt, 0, 95},
      {"90 down", 90, -1, 80},
      {"150 up stays", 150, 1, 150},
      {"50 down stays", 50, -1, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    if (c.saved) save_file("{\"percent\":" + std::to_string(*c.saved) + "}");
    UiZoom zoom(data_dir());
    zoom.set_auto_percent(95);
    auto status = ui_zoom_step(app_, c.delta, zoom);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(*status, (ZoomStatus{c.result, 95, true}));
    EXPECT_EQ(read_text(saved_file()), "{\"percent\":" + std::to_string(c.result) + "}");
    EXPECT_DOUBLE_EQ(main_view().zoom(), c.result / 100.0);
  }
}

TEST_F(UiZoomTest, ResetDeletesTheChoiceAndReturnsToAutomatic) {
  zoom_.set_auto_percent(75);
  ASSERT_THAT(set_ui_zoom(app_, 120, zoom_), IsOk());
  ASSERT_TRUE(fs::exists(saved_file()));

  // Reset removes the file and falls back to the automatic 75, applying 0.75 to both views.
  EXPECT_THAT(ui_zoom_reset(app_, zoom_), IsOkAndHolds(ZoomStatus{75, 75, false}));
  EXPECT_FALSE(fs::exists(saved_file()));
  EXPECT_DOUBLE_EQ(main_view().zoom(), 0.75);
  EXPECT_DOUBLE_EQ(engine_view().zoom(), 0.75);

  // Nothing saved is no error.
  EXPECT_THAT(ui_zoom_reset(app_, zoom_), IsOkAndHolds(ZoomStatus{75, 75, false}));
  UiZoom next_run(data_dir());
  next_run.set_auto_percent(75);
  EXPECT_EQ(get_ui_zoom(next_run), (ZoomStatus{75, 75, false}));
}

TEST_F(UiZoomTest, FailuresChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Result<ZoomStatus>()> command;
    std::string error;
  };
  const std::string dir = data_dir().string();
  // Puts a folder holding a file where ui_zoom.json was, so renaming onto it or removing it fails.
  const auto saved_file_becomes_folder = [&] {
    fs::remove(saved_file());
    tmp_.write("data/ui_zoom.json/x", "");
  };
  const std::vector<Case> cases = {
      {"data directory is a file",
       [&] {
         fs::remove_all(data_dir());
         tmp_.write("data", "x");
       },
       [&] { return set_ui_zoom(app_, 120, zoom_); }, "create " + dir + ": Not a directory (os error 20)"},
      {"temporary file is a folder", [&] { tmp_.write("data/ui_zoom.json.tmp/x", ""); },
       [&] { return set_ui_zoom(app_, 120, zoom_); }, "write " + dir + "/ui_zoom.json.tmp: open: Is a directory"},
      {"saved file is a folder (step)", saved_file_becomes_folder, [&] { return ui_zoom_step(app_, 1, zoom_); },
       "rename " + dir + "/ui_zoom.json: Is a directory (os error 21)"},
      {"saved file is a folder (reset)", saved_file_becomes_folder, [&] { return ui_zoom_reset(app_, zoom_); },
       "remove " + dir + "/ui_zoom.json: Directory not empty (os error 39)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    // A held choice that differs from the automatic percent, so any change shows.
    zoom_.set_auto_percent(80);
    zoom_.reload();
    // save_choice stores 110 directly, so the test has a held choice to compare against.
    ASSERT_THAT(zoom_.save_choice(110), IsOk());
    const ZoomStatus before = zoom_.status();
    ASSERT_EQ(before, (ZoomStatus{110, 80, true}));
    c.arrange();
    main_view().zoom_calls.clear();
    engine_view().zoom_calls.clear();

    auto result = c.command();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // A failed command leaves the held status and both views as they were.
    EXPECT_EQ(zoom_.status(), before);
    EXPECT_TRUE(all_zoom_calls().empty());
    fs::remove_all(data_dir());
  }
}

TEST_F(UiZoomTest, StartupFitsTheWindowAndAppliesTheZoom) {
  main_window().monitor = webview::MonitorInfo{{1920, 1080}, 1.0};
  main_window().inner = {1900, 1100};

  ::testing::internal::CaptureStderr();
  apply_startup_zoom(app_, zoom_);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // For this monitor the automatic percent comes out at 95, with no choice saved.
  EXPECT_EQ(zoom_.status(), (ZoomStatus{95, 95, false}));
  // The inner height of 1100 is taller than the 1080 screen; start-up resizes main to 1843x1036
  // and then centres it once.
  EXPECT_EQ(main_window().set_size_calls, (std::vector<FakeWindow::Size>{{1843, 1036}}));
  EXPECT_EQ(main_window().center_calls, 1);
  EXPECT_EQ(main_view().zoom_calls, std::vector<double>{0.95});
  EXPECT_TRUE(engine_view().zoom_calls.empty()) << "start-up zooms window main only";
  EXPECT_EQ(log, "[tavrin] ui_zoom: 95% (automatic; automatic would be 95%)\n");
}

TEST_F(UiZoomTest, StartupReloadsAZoomThatAPageLoadedEarlier) {
  save_file(R"({"percent":60})");
  // A Started load of main's page loads and applies the saved 60 before start-up runs.
  zoom_on_page_load(main_view(), {webview::PageLoadKind::Started, "tavrin://localhost/index.html"}, zoom_);
  EXPECT_EQ(main_view().zoom_calls, std::vector<double>{0.6});

  // The saved choice wins over the new automatic percent; after it is removed the screen's percent takes over.
  main_window().monitor = webview::MonitorInfo{{1366, 768}, 1.0};
  main_window().inner = {1200, 700};
  ::testing::internal::CaptureStderr();
  // Start-up reloads, so it logs the saved 60 next to the automatic 70 for this screen, and this
  // window, which fits the screen, is not resized.
  apply_startup_zoom(app_, zoom_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavrin] ui_zoom: 60% (saved by user; automatic would be 70%)\n");
  EXPECT_TRUE(main_window().set_size_calls.empty());

  fs::remove(saved_file());
  ::testing::internal::CaptureStderr();
  apply_startup_zoom(app_, zoom_);
  ::testing::internal::GetCapturedStderr();
  // With the file gone, the next start-up uses the automatic 70 for both the status and main's
  // view.
  EXPECT_EQ(zoom_.status(), (ZoomStatus{70, 70, false}));
  EXPECT_DOUBLE_EQ(main_view().zoom(), 0.7);
}

TEST_F(UiZoomTest, StartupWithoutMonitorOrWindow) {
  // No monitor: the automatic percent keeps its value and the window is left alone.
  zoom_.set_auto_percent(85);
  main_window().inner = {5000, 5000};
  ::testing::internal::CaptureStderr();
  apply_startup_zoom(app_, zoom_);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(zoom_.status(), (ZoomStatus{85, 85, false}));
  EXPECT_TRUE(main_window().set_size_calls.empty());
  EXPECT_EQ(main_window().center_calls, 0);

  // No window "main": nothing happens, not even a log line.
  FakeApp other;
  other.add_window("engine");
  UiZoom untouched(data_dir());
  ::testing::internal::CaptureStderr();
  // Without window main, start-up does nothing at all.
  apply_startup_zoom(other, untouched);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // current_percent still reads 0 because start-up left this UiZoom untouched.
  EXPECT_EQ(untouched.current_percent(), 0u);
  EXPECT_TRUE(other.webview_of("engine")->zoom_calls.empty());
}

TEST_F(UiZoomTest, PageLoadAppliesZoomAndInstallsHotkeysWhenFinished) {
  ASSERT_THAT(set_ui_zoom(app_, 130, zoom_), IsOk());
  // A separate page on a local HTTP address, so the test shows that page loads zoom any web view
  // given, not only the fixture's.
  FakeWebview page("engine", "http://127.0.0.1:8901/");

  // Started applies the saved 1.3 without a script; Finished applies it again and installs the
  // hotkey script once.
  zoom_on_page_load(page, {webview::PageLoadKind::Started, page.current_url()}, zoom_);
  EXPECT_EQ(page.zoom_calls, std::vector<double>{1.3});
  EXPECT_TRUE(page.scripts.empty());

  zoom_on_page_load(page, {webview::PageLoadKind::Finished, page.current_url()}, zoom_);
  EXPECT_EQ(page.zoom_calls, (std::vector<double>{1.3, 1.3}));
  EXPECT_EQ(page.scripts, std::vector<std::string>{std::string(zoom_hotkey_script())});
}

}  // namespace
}  // namespace tavrin
