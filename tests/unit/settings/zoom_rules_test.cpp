/*
 * Table-driven checks of the zoom rules. They cover the automatic percent and the window resize
 * chosen at start-up from monitor and window sizes, the step from one zoom percent to the next,
 * and the strict reading and writing of the saved zoom file and the status reply. Each test lists
 * named cases and runs them in a loop, with SCOPED_TRACE naming the failing case. startup_fit
 * serves the first two tests: one compares its auto_percent, the other its resize_to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "settings/zoom.h"
#include "support/matchers.h"

namespace tavrin {
namespace {

// Used for screen sizes and scales no real monitor reports, to reach the degenerate paths.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ZoomRules, AutomaticPercentFromTheMonitor) {
  struct Case {
    std::string name;
    std::optional<ScreenInfo> screen;
    std::optional<std::uint32_t> expected;  // absent: the held value stays
  };
  // Expected results are multiples of five between 70 and 100: 1366x768 would give 65 and is
  // raised to 70, and 2560x1440 is capped at 100. The scale divides the physical size first, so
  // 3840x2160 at 2.0 matches 1920x1080 at 1.0. Likewise, 192x108 read at scale 0.1 is 1920x1080,
  // hence 95. Zero or infinite sizes give 100.
  const std::vector<Case> cases = {
      {"1920x1080 at 1.0", ScreenInfo{1920, 1080, 1.0}, 95},
      {"1920x1080 at 1.25 (1536x864 logical)", ScreenInfo{1920, 1080, 1.25}, 75},
      {"2560x1440 at 1.0 is capped", ScreenInfo{2560, 1440, 1.0}, 100},
      {"1366x768 at 1.0: 65 is raised", ScreenInfo{1366, 768, 1.0}, 70},
      {"1600x900 at 1.0", ScreenInfo{1600, 900, 1.0}, 75},
      {"3840x2160 at 2.0", ScreenInfo{3840, 2160, 2.0}, 95},
      {"height decides", ScreenInfo{2020, 850, 1.0}, 85},
      {"exactly on a step", ScreenInfo{1818, 2000, 1.0}, 90},
      // 210 / 0.28 / 1000 * 100 comes out a hair under 75.
      {"a hair under a step counts as on it", ScreenInfo{3000, 210, 0.28}, 75},
      {"scale below 0.1 counts as 0.1", ScreenInfo{192, 108, 0.01}, 95},
      {"NaN scale counts as 0.1", ScreenInfo{192, 108, kNaN}, 95},
      {"zero width", ScreenInfo{0, 1080, 1.0}, 100},
      {"zero height", ScreenInfo{1920, 0, 1.0}, 100},
      {"infinite width", ScreenInfo{kInf, 1080, 1.0}, 100},
      {"no monitor", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is absent here, so only the automatic percent is under test.
    EXPECT_EQ(startup_fit(c.screen, std::nullopt).auto_percent, c.expected);
  }
}

TEST(ZoomRules, WindowFit) {
  struct Case {
    std::string name;
    std::optional<ScreenInfo> screen;
    std::optional<WindowInfo> window;
    std::optional<LogicalSize> resize_to;
  };
  const ScreenInfo full_hd{1920, 1080, 1.0};
  // The expected limits are 96% of the logical screen, rounded down: 1920x1080 gives 1843x1036 and
  // 1536x864 gives 1474x829. Only a side over its limit shrinks, and a window exactly at the
  // limits is left alone. The window's size is divided by its own scale, so 2400x1600 at 2.0 is
  // 1200x800 and fits. A zero scale, an unmeasurable window, a zero-sized screen or no monitor
  // gives no resize.
  const std::vector<Case> cases = {
      {"too large both ways", full_hd, WindowInfo{1900, 1100, 1.0}, LogicalSize{1843, 1036}},
      {"fits", full_hd, WindowInfo{1200, 800, 1.0}, std::nullopt},
      {"exactly at the limits", full_hd, WindowInfo{1843, 1036, 1.0}, std::nullopt},
      {"one pixel too tall", full_hd, WindowInfo{1200, 1037, 1.0}, LogicalSize{1200, 1036}},
      {"too wide only", full_hd, WindowInfo{1900, 700, 1.0}, LogicalSize{1843, 700}},
      {"scaled: physical 2400x1500 at 1.25 on 1536x864 logical", ScreenInfo{1920, 1080, 1.25},
       WindowInfo{2400, 1500, 1.25}, LogicalSize{1474, 829}},
      {"scaled window that fits", ScreenInfo{3840, 2160, 2.0}, WindowInfo{2400, 1600, 2.0}, std::nullopt},
      {"window not measurable", full_hd, std::nullopt, std::nullopt},
      {"window scale 0", full_hd, WindowInfo{4000, 4000, 0.0}, std::nullopt},
      {"zero-sized screen", ScreenInfo{0, 0, 1.0}, WindowInfo{1900, 1100, 1.0}, std::nullopt},
      {"no monitor", std::nullopt, WindowInfo{1900, 1100, 1.0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startup_fit(c.screen, c.window).resize_to, c.resize_to);
  }
}

TEST(ZoomRules, StepTargets) {
  struct Case {
    std::uint32_t current;
    std::int32_t delta;
    std::uint32_t target;
  };
  // Only the sign of delta counts, one step per call: 100 by 7 gives 110. An off-preset value
  // moves to the neighbouring preset (95 goes up to 100 or down to 90). Beyond the presets the
  // steps are ten, kept within 50 to 150: 0 up gives 60, 400 down gives 140. Delta 0 only brings
  // the value into range, so 400 by 0 gives 150. The int32 minimum from 70 gives 60, a single step
  // down.
  const std::vector<Case> cases = {
      {95, 1, 100},
      {95, -1, 90},
      {90, -1, 80},
      {90, 1, 100},
      {150, 1, 150},
      {50, -1, 50},
      {55, -1, 50},
      {145, 1, 150},
      {100, 0, 100},
      {95, 0, 95},
      {100, 7, 110},
      {100, -9, 90},
      {0, 1, 60},
      {0, -1, 50},
      {400, -1, 140},
      {400, 0, 150},
      {70, std::numeric_limits<std::int32_t>::min(), 60},
  };
  for (const auto& c : cases) {
    // The case has no name field, so the trace is built from its numbers.
    SCOPED_TRACE(::testing::Message() << c.current << " by " << c.delta);
    EXPECT_EQ(zoom_step_target(c.current, c.delta), c.target);
  }
}

TEST(ZoomRules, SavedZoomText) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint32_t> percent;  // absent: not a SavedZoom
  };
  // Accepted: an object with one percent member, or a one-element array, with other members
  // skipped and any u32 value, even one outside the zoom range. Rejected: floats even when
  // integral, negatives, values past 4294967295, strings, null, a missing or repeated percent,
  // trailing text, two documents and empty input.
  const std::vector<Case> cases = {
      {"plain", R"({"percent":90})", 90},
      {"white space around", " \n{ \"percent\" : 120 }\t\n", 120},
      {"other members skipped", R"({"x":[1,{"percent":1}],"percent":80,"y":null})", 80},
      {"positional form", "[70]", 70},
      {"out of the zoom range is still read", R"({"percent":400})", 400},
      {"largest u32", R"({"percent":4294967295})", 4294967295u},
      {"too large", R"({"percent":4294967296})", std::nullopt},
      {"negative", R"({"percent":-5})", std::nullopt},
      {"fraction", R"({"percent":90.5})", std::nullopt},
      {"integral float", R"({"percent":90.0})", std::nullopt},
      {"text", R"({"percent":"90"})", std::nullopt},
      {"null", R"({"percent":null})", std::nullopt},
      {"missing", R"({"zoom":90})", std::nullopt},
      {"repeated", R"({"percent":80,"percent":90})", std::nullopt},
      {"array of two", "[70,80]", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"number", "90", std::nullopt},
      {"not JSON", "percent=90", std::nullopt},
      {"trailing text", R"({"percent":90} x)", std::nullopt},
      {"two values", R"({"percent":90}{"percent":80})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = saved_zoom_from_text(c.text);
    if (c.percent) {
      EXPECT_THAT(saved, IsOkAndHolds(SavedZoom{*c.percent}));
    } else {
      EXPECT_FALSE(saved.has_value());
    }
  }
  // The error text is exact; these three lines pin it down for a bare number, a missing member and
  // a duplicate member.
  EXPECT_THAT(saved_zoom_from_text("90"), ErrorIs("invalid type: integer `90`, expected struct SavedZoom"));
  EXPECT_THAT(saved_zoom_from_text(R"({"zoom":90})"), ErrorIs("missing field `percent`"));
  EXPECT_THAT(saved_zoom_from_text(R"({"percent":80,"percent":90})"), ErrorIs("duplicate field `percent`"));
  // A file nested far too deep is unreadable like any other, whichever member holds the depth.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  for (const std::string& text : {R"({"percent":)" + deep + "}", R"({"percent":90,"x":)" + deep + "}"}) {
    EXPECT_THAT(saved_zoom_from_text(text), ErrorIs("JSON nesting deeper than 128 levels"));
  }
  // Writing gives compact JSON with no spaces, the same form the plain case reads back.
  EXPECT_EQ(saved_zoom_text(SavedZoom{50}), R"({"percent":50})");
}

TEST(ZoomRules, StatusReplyText) {
  // The reply adds the fixed limits and presets after the three status fields, in this member
  // order.
  EXPECT_EQ(reply_zoom_status(ZoomStatus{.percent = 95, .auto_percent = 75, .user_set = false}),
            R"({"percent":95,"auto_percent":75,"user_set":false,"min":50,"max":150,"presets":[70,80,90,100,110]})");
}

}  // namespace
}  // namespace tavrin
