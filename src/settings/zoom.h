#pragma once

// The interface zoom's rules as pure functions over plain data; ui_zoom.h holds the state and the commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin {

inline constexpr std::uint32_t kMinZoomPercent = 50;
inline constexpr std::uint32_t kMaxZoomPercent = 150;
inline constexpr std::array<std::uint32_t, 5> kZoomPresets = {70, 80, 90, 100, 110};

// The reply of the four zoom commands and the detail of the page event "qz-ui-zoom".
struct ZoomStatus {
  std::uint32_t percent = 0;
  std::uint32_t auto_percent = 100;
  bool user_set = false;

  bool operator==(const ZoomStatus&) const = default;
};

// {"percent":..,"auto_percent":..,"user_set":..,"min":50,"max":150,"presets":[70,80,90,100,110]}
[[nodiscard]] std::string reply_zoom_status(const ZoomStatus& status);

// The user's choice, kept in "ui_zoom.json".
struct SavedZoom {
  std::uint32_t percent = 0;
  bool operator==(const SavedZoom&) const = default;
};

// The whole text must be one JSON value (white space around it allowed): an object with `percent` (other members
// skipped, a repeated `percent` refused) or an array holding just that element. The error says why it is no
// SavedZoom; callers treat any error as "no saved choice".
[[nodiscard]] Result<SavedZoom> saved_zoom_from_text(std::string_view text);
// {"percent":N}, compact, no line end.
[[nodiscard]] std::string saved_zoom_text(const SavedZoom& saved);

[[nodiscard]] std::uint32_t clamp_zoom_percent(std::int64_t percent);

// The percentage that fits a screen of `width` × `height` logical pixels: 5 % steps within 70..100, sized for a
// 2020 × 1000 layout; 100 when a side is 0 or not finite.
[[nodiscard]] std::uint32_t automatic_zoom_percent(double width, double height);

// One hotkey step from `current`: up to the next multiple of 10, down to the one below; delta 0 keeps it.
[[nodiscard]] std::uint32_t zoom_step_target(std::uint32_t current, std::int32_t delta);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct ScreenInfo {
  double physical_width = 0;
  double physical_height = 0;
  double scale_factor = 1.0;
};

struct WindowInfo {
  double physical_width = 0;
  double physical_height = 0;
  double scale_factor = 1.0;
};

// What start-up makes of the screen: the automatic percent (absent: no monitor, keep the one held) and the logical
// size the window must shrink to so it fits within 96 % of the screen (absent: it fits, or cannot be measured).
struct StartupFit {
  std::optional<std::uint32_t> auto_percent;
  std::optional<LogicalSize> resize_to;
  bool operator==(const StartupFit&) const = default;
};

[[nodiscard]] StartupFit startup_fit(const std::optional<ScreenInfo>& screen, const std::optional<WindowInfo>& window);

}  // namespace tavrin
