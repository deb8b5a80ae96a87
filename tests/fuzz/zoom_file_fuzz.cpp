// "ui_zoom.json": the reader on any text; a choice that reads comes back unchanged from the text the shell writes.

#include "fuzz_support.h"
#include "settings/zoom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto saved = tavrin::saved_zoom_from_text(tavrin::fuzz::as_text(data, size));
  if (!saved) {
    FUZZ_CHECK(!saved.error().empty(), "a refused file has no error text");
    return 0;
  }
  const std::string written = tavrin::saved_zoom_text(*saved);
  const auto again = tavrin::saved_zoom_from_text(written);
  FUZZ_CHECK(again && *again == *saved, written);
  const auto clamped = tavrin::clamp_zoom_percent(saved->percent);
  FUZZ_CHECK(clamped >= tavrin::kMinZoomPercent && clamped <= tavrin::kMaxZoomPercent, written);
  return 0;
}
