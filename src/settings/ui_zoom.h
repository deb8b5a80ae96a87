#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "settings/zoom.h"
#include "webview/webview.h"

namespace tavrin {

// The interface zoom of the whole application: three values, each read and written atomically with no lock, and
// the saved choice "ui_zoom.json" in the data directory. The product uses the one instance process_ui_zoom();
// tests make their own over a folder of their own.
class UiZoom {
 public:
  explicit UiZoom(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  UiZoom(const UiZoom&) = delete;
  UiZoom& operator=(const UiZoom&) = delete;

  // Loads the current percent once: the saved choice within 50..150, else the automatic percent. Of two
  // concurrent loads the first to install wins.
  void ensure_loaded();
  // Forgets the loaded percent and loads again (start-up, after the automatic percent is worked out).
  void reload();

  [[nodiscard]] ZoomStatus status() const;
  [[nodiscard]] std::uint32_t current_percent() const { return current_.load(); }
  void set_auto_percent(std::uint32_t percent) { auto_.store(percent); }

  // Saves `percent` (brought into 50..150) as the user's choice and makes it current. On an error ("create {}: {}",
  // "write {}: {}", "rename {}: {}") nothing changes.
  [[nodiscard]] Status save_choice(std::uint32_t percent);
  // Deletes the saved choice and returns to the automatic percent. On an error ("remove {}: {}") nothing changes.
  [[nodiscard]] Status forget_choice();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] std::filesystem::path saved_file() const { return data_dir_ / "ui_zoom.json"; }

 private:
  std::filesystem::path data_dir_;
  std::atomic<std::uint32_t> current_{0};  // 0: not loaded yet
  std::atomic<bool> user_set_{false};
  std::atomic<std::uint32_t> auto_{100};
};

// The process's zoom, over the data directory (app_data_dir; ZELT_HOME does not apply).
[[nodiscard]] UiZoom& process_ui_zoom();

// Everything below calls the web views, so it runs on the main thread (where page calls and page-load events are
// delivered).

// Sets every web view to the current percent.
void apply_zoom_to_webviews(webview::App& app, UiZoom& zoom = process_ui_zoom());

// Start-up: works out the automatic percent from the monitor of window "main", shrinks that window when it is
// larger than the screen allows, reloads the zoom and applies it to the window's web view.
void apply_startup_zoom(webview::App& app, UiZoom& zoom = process_ui_zoom());

// Every page-load event of every web view: applies the current zoom; after a finished load, runs the hotkey script.
void zoom_on_page_load(webview::Webview& webview, const webview::PageLoadEvent& event,
                       UiZoom& zoom = process_ui_zoom());

// The four command bodies.
[[nodiscard]] ZoomStatus get_ui_zoom(UiZoom& zoom = process_ui_zoom());
[[nodiscard]] Result<ZoomStatus> set_ui_zoom(webview::App& app, std::uint32_t percent,
                                             UiZoom& zoom = process_ui_zoom());
[[nodiscard]] Result<ZoomStatus> ui_zoom_step(webview::App& app, std::int32_t delta, UiZoom& zoom = process_ui_zoom());
[[nodiscard]] Result<ZoomStatus> ui_zoom_reset(webview::App& app, UiZoom& zoom = process_ui_zoom());

}  // namespace tavrin
