/*
 * Takes an X screenshot with xwd, trying again after a failed capture, and decodes the XWD dump
 * into ScreenStats. Every pixel becomes 0xRRGGBB, and the stats record a count per colour, the
 * number of distinct colours and the share of the most common colour. share_of and rows_of only
 * query the counts and pixels stored here, so they rely on width, height and pixels agreeing as
 * screenshot_stats fills them.
 */
#include "support/screenshot.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <vector>

namespace tavrin::testing {
namespace {

// Reads four bytes at `at` as a big-endian word. The caller keeps at+3 inside d; the 100-byte
// minimum covers every header offset read below, the last of which is 76.
uint32_t be32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) | static_cast<uint8_t>(d[at + 3]);
}

}  // namespace

std::optional<ScreenStats> screenshot_stats(const std::optional<std::filesystem::path>& save,
                                            std::optional<unsigned long> window) {
  const std::string command =
      window ? "xwd -silent -id " + std::to_string(*window) + " 2>/dev/null" : "xwd -root -silent 2>/dev/null";
  // Other tests' windows come and go on the same display; xwd fails with BadWindow when one vanishes while it
  // walks the tree, so a failed capture is tried again.
  std::string dump;
  for (int attempt = 0; attempt < 5; ++attempt) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    dump.clear();
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) dump.append(buf, n);
    // A capture counts only when xwd exits with status 0 and gives at least 100 bytes.
    if (pclose(pipe) == 0 && dump.size() >= 100) break;
    dump.clear();
  }
  if (dump.size() < 100) return std::nullopt;
  // The dump is saved before it is parsed, so a dump rejected below is still kept.
  if (save) std::ofstream(*save, std::ios::binary) << dump;

  // XWD: a big-endian header of 25 words, the window name, a colour map, then the pixels, each a
  // bits-per-pixel wide value in the header's byte order whose channels the three masks pick out.
  const uint32_t header_size = be32(dump, 0);
  const uint32_t width = be32(dump, 16), height = be32(dump, 20);
  const bool msb_first = be32(dump, 28) == 1;
  const uint32_t bits_per_pixel = be32(dump, 44);
  const uint32_t bytes_per_line = be32(dump, 48);
  const uint32_t masks[3] = {be32(dump, 56), be32(dump, 60), be32(dump, 64)};
  const uint32_t colormap_entries = be32(dump, 76);
  // Each colour map entry takes 12 bytes. For example, a 120-byte header with 256 entries puts the
  // pixels at 120 + 3072 = 3192.
  const size_t pixels_at = header_size + static_cast<size_t>(colormap_entries) * 12;
  const size_t pixel_bytes = bits_per_pixel / 8;
  // Only pixels of 3 or 4 whole bytes are decoded, and the dump must hold every line through the
  // last one; otherwise nothing is returned.
  if (pixel_bytes < 3 || pixel_bytes > 4 || dump.size() < pixels_at + static_cast<size_t>(bytes_per_line) * height)
    return std::nullopt;
  // Shifts the value and the mask right together until the mask's lowest set bit reaches bit 0,
  // then keeps at most 8 bits. For example, value 0x00AB1234 with mask 0x00FF0000 gives 0xAB. A
  // zero mask gives 0 and so never enters the loop.
  auto channel = [](uint32_t value, uint32_t mask) {
    if (mask == 0) return 0u;
    while ((mask & 1) == 0) {
      mask >>= 1;
      value >>= 1;
    }
    return value & mask & 0xff;
  };

  ScreenStats stats{width, height, 0, 1.0, {}, {}};
  stats.pixels.reserve(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = pixels_at + static_cast<size_t>(y) * bytes_per_line + x * pixel_bytes;
      uint32_t value = 0;
      for (size_t i = 0; i < pixel_bytes; ++i) {
        // Bytes are gathered most significant first, so for an LSB-first dump a pixel's bytes are
        // read from its last byte to its first.
        const uint32_t byte = static_cast<uint8_t>(dump[at + (msb_first ? i : pixel_bytes - 1 - i)]);
        value = (value << 8) | byte;
      }
      const uint32_t rgb = (channel(value, masks[0]) << 16) | (channel(value, masks[1]) << 8) | channel(value, masks[2]);
      ++stats.counts[rgb];
      stats.pixels.push_back(rgb);
    }
  }
  size_t majority = 0;
  // The largest per-colour count becomes the majority share below.
  for (const auto& [colour, count] : stats.counts) majority = std::max(majority, count);
  stats.distinct_colours = stats.counts.size();
  stats.majority_share = static_cast<double>(majority) / (static_cast<double>(width) * height);
  return stats;
}

double ScreenStats::share_of(uint32_t rgb) const {
  const auto it = counts.find(rgb);
  // An unknown colour and an empty screen both give 0.
  if (it == counts.end() || width == 0 || height == 0) return 0;
  return static_cast<double>(it->second) / (static_cast<double>(width) * height);
}

std::optional<ScreenStats::Box> ScreenStats::rows_of(uint32_t rgb, uint32_t min_in_row) const {
  std::optional<Box> box;
  for (uint32_t y = 0; y < height; ++y) {
    // left starts at width and right at 0, so the first matching pixel sets both.
    uint32_t in_row = 0, left = width, right = 0;
    for (uint32_t x = 0; x < width; ++x) {
      if (pixels[static_cast<size_t>(y) * width + x] != rgb) continue;
      ++in_row;
      left = std::min(left, x);
      right = std::max(right, x);
    }
    // Rows with too few matches are skipped, but any later qualifying row still moves bottom down.
    // The box therefore spans any gaps between qualifying rows.
    if (in_row < min_in_row) continue;
    // top is set once, by the first qualifying row.
    if (!box) box = Box{left, y, right, y};
    box->left = std::min(box->left, left);
    box->right = std::max(box->right, right);
    box->bottom = y;
  }
  return box;
}

}  // namespace tavrin::testing
