#include "support/screenshot.h"

#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <vector>

namespace tavrin::testing {
namespace {

uint32_t be32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) | static_cast<uint8_t>(d[at + 3]);
}

}  // namespace

std::optional<ScreenStats> screenshot_stats(const std::optional<std::filesystem::path>& save) {
  FILE* pipe = popen("xwd -root -silent", "r");
  if (!pipe) return std::nullopt;
  std::string dump;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) dump.append(buf, n);
  if (pclose(pipe) != 0 || dump.size() < 100) return std::nullopt;
  if (save) std::ofstream(*save, std::ios::binary) << dump;

  // XWD: a big-endian header of 25 words, the window name, a colour map, then the pixels.
  const uint32_t header_size = be32(dump, 0);
  const uint32_t width = be32(dump, 16), height = be32(dump, 20);
  const uint32_t bytes_per_line = be32(dump, 48);
  const uint32_t colormap_entries = be32(dump, 76);
  const size_t pixels_at = header_size + static_cast<size_t>(colormap_entries) * 12;
  // Pixels are 3 or 4 bytes wide whatever the header's bits-per-pixel says; the line length tells.
  const size_t pixel_bytes = width ? bytes_per_line / width : 0;
  if (pixel_bytes < 3 || dump.size() < pixels_at + static_cast<size_t>(bytes_per_line) * height) return std::nullopt;

  std::unordered_map<uint32_t, size_t> counts;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = pixels_at + static_cast<size_t>(y) * bytes_per_line + x * pixel_bytes;
      const uint32_t rgb = (static_cast<uint32_t>(static_cast<uint8_t>(dump[at])) << 16) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(dump[at + 1])) << 8) |
                           static_cast<uint8_t>(dump[at + 2]);
      ++counts[rgb];
    }
  }
  size_t majority = 0;
  for (const auto& [colour, count] : counts) majority = std::max(majority, count);
  return ScreenStats{width, height, counts.size(), static_cast<double>(majority) / (static_cast<double>(width) * height)};
}

}  // namespace tavrin::testing
