#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrin::testing {

struct ScreenStats {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t distinct_colours = 0;
  double majority_share = 1.0;  // share of the most common colour
  std::unordered_map<uint32_t, size_t> counts;  // pixels per colour, 0xRRGGBB

  // Share of the screen's pixels that have exactly this colour (0xRRGGBB).
  double share_of(uint32_t rgb) const;
};

// Takes a screenshot of the X display named by $DISPLAY (xwd) and measures it; saves the raw dump at `save`
// when given. Absent when no screenshot could be taken.
std::optional<ScreenStats> screenshot_stats(const std::optional<std::filesystem::path>& save = std::nullopt);

}  // namespace tavrin::testing
