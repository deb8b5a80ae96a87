/*
 * Pure zoom rules over plain values, with no state or I/O of their own. Percents are clamped to
 * 50..150 wherever a value enters. The automatic percent comes from the screen's logical size, in
 * 5 % steps within 70..100. startup_fit turns physical monitor and window sizes into logical ones
 * before asking for that percent, and adds a shrink size when the window is larger than 96 % of
 * the screen.
 */
#include "settings/zoom.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

std::string reply_zoom_status(const ZoomStatus& status) {
  // ordered_json keeps insertion order, so the reply's members come out in the order they are set
  // here rather than sorted.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["percent"] = status.percent;
  reply["auto_percent"] = status.auto_percent;
  reply["user_set"] = status.user_set;
  reply["min"] = kMinZoomPercent;
  reply["max"] = kMaxZoomPercent;
  reply["presets"] = kZoomPresets;
  return write_json(reply);
}

Result<SavedZoom> saved_zoom_from_text(std::string_view text) {
  // The parser keeps the last of a repeated key, so a repeated `percent` of the file's object is looked for here.
  auto document = TRY(read_json_document(text));
  const auto& repeated = document.repeated_top_level_keys;
  // Only a repeated `percent` is refused; other repeated top-level keys pass through.
  const bool percent_repeated = std::find(repeated.begin(), repeated.end(), "percent") != repeated.end();
  const nlohmann::json& value = document.value;
  if (percent_repeated) return error("duplicate field `percent`");
  static const std::vector<records::Field<SavedZoom>> kFields = {
      records::required_field("percent", &SavedZoom::percent, records::read_u32),
  };
  return records::read_record(value, "SavedZoom", kFields);
}

std::string saved_zoom_text(const SavedZoom& saved) {
  nlohmann::json value = nlohmann::json::object();
  value["percent"] = saved.percent;
  return write_json(value);
}

std::uint32_t clamp_zoom_percent(std::int64_t percent) {
  // The int64 parameter lets a uint32 or a step result clamp without wrapping: 30 gives 50, and
  // 400 gives 150.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(percent, kMinZoomPercent, kMaxZoomPercent));
}

std::uint32_t automatic_zoom_percent(double width, double height) {
  if (!(std::isfinite(width) && std::isfinite(height)) || width == 0 || height == 0) return 100;
  // The tiny addend keeps a ratio that is exactly on a 5 % step (95.0 computed as 94.99999...) on that step.
  const double percent = std::min(width / 2020.0, height / 1000.0) * 100.0 + 1e-9;
  const double stepped = std::floor(percent / 5.0) * 5.0;
  return static_cast<std::uint32_t>(std::clamp(stepped, 70.0, 100.0));
}

std::uint32_t zoom_step_target(std::uint32_t current, std::int32_t delta) {
  const std::uint32_t c = clamp_zoom_percent(current);
  // Example: 95 steps up to 100 and down to 90; 90 steps up to 100 and down to 80; from 150, up
  // gives 160, which is clamped back to 150.
  const std::uint32_t even = c / 10 * 10;
  std::int64_t target = c;
  if (delta > 0) {
    target = even + 10;
  } else if (delta < 0) {
    target = c % 10 == 0 ? std::int64_t{c} - 10 : even;
  }
  return clamp_zoom_percent(target);
}

namespace {

// A scale below 0.1 (or NaN) would blow the logical size up; such a monitor counts as scale 0.1.
double usable_scale(double scale) { return scale >= 0.1 ? scale : 0.1; }

}  // namespace

StartupFit startup_fit(const std::optional<ScreenInfo>& screen, const std::optional<WindowInfo>& window) {
  StartupFit fit;
  if (!screen) return fit;
  const double scale = usable_scale(screen->scale_factor);
  const double width = screen->physical_width / scale;
  const double height = screen->physical_height / scale;
  fit.auto_percent = automatic_zoom_percent(width, height);
  const bool measurable = std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
  // The window's scale is divided by directly, so it must be positive, and a NaN fails this test
  // too; the screen's scale was already raised to at least 0.1.
  if (!measurable || !window || !(window->scale_factor > 0)) return fit;
  const double inner_width = window->physical_width / window->scale_factor;
  const double inner_height = window->physical_height / window->scale_factor;
  const double max_width = std::floor(width * 0.96);
  const double max_height = std::floor(height * 0.96);
  // Example: a 1280 × 720 logical screen allows 1228 × 691, so a 1400 × 600 window becomes 1228 ×
  // 600 and keeps the side that already fits.
  if (inner_width > max_width || inner_height > max_height)
    fit.resize_to = LogicalSize{std::min(inner_width, max_width), std::min(inner_height, max_height)};
  return fit;
}

}  // namespace tavrin
