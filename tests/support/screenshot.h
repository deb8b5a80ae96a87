#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::testing {

struct ScreenStats {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t distinct_colours = 0;
  double majority_share = 1.0;  // share of the most common colour
  std::unordered_map<uint32_t, size_t> counts;  // pixels per colour, 0xRRGGBB

  std::vector<uint32_t> pixels;  // row by row, 0xRRGGBB

  // Share of the screen's pixels that have exactly this colour (0xRRGGBB).
  double share_of(uint32_t rgb) const;

  struct Box {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
    uint32_t centre_x() const { return (left + right) / 2; }
    uint32_t centre_y() const { return (top + bottom) / 2; }
  };
  // The box around the rows that hold at least `min_in_row` pixels of this colour (a button, a field); absent when
  // no row does.
  std::optional<Box> rows_of(uint32_t rgb, uint32_t min_in_row) const;
};

// Takes a screenshot of the X display named by $DISPLAY (xwd), of the whole screen or of one window, and measures
// it; saves the raw dump at `save` when given. Absent when no screenshot could be taken.
std::optional<ScreenStats> screenshot_stats(const std::optional<std::filesystem::path>& save = std::nullopt,
                                            std::optional<unsigned long> window = std::nullopt);

}  // namespace tavrin::testing
