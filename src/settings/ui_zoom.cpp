#include "settings/ui_zoom.h"

#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "common/os_error.h"
#include "settings/zoom_hotkeys.h"

namespace tavrin {
namespace fs = std::filesystem;

void UiZoom::ensure_loaded() {
  if (current_.load() != 0) return;
  std::optional<SavedZoom> saved;
  // A missing file is the usual case and says nothing; one that is there but gives no choice is worth a line.
  if (auto text = platform::read_user_file(saved_file(), platform::FinalLink::Follow)) {
    if (!is_valid_utf8(text->bytes)) {
      log_fmt("ui_zoom: {} not read: not UTF-8 text", saved_file().string());
    } else if (auto parsed = saved_zoom_from_text(text->bytes)) {
      saved = *parsed;
    } else {
      log_fmt("ui_zoom: {} not read: {}", saved_file().string(), parsed.error());
    }
  } else if (text.error().kind != platform::UserFileError::Kind::Missing) {
    log_fmt("ui_zoom: {} not read: {}", saved_file().string(), text.error().text);
  }
  std::uint32_t candidate = 0;
  if (saved) {
    candidate = clamp_zoom_percent(saved->percent);
    user_set_.store(true);
  } else {
    candidate = clamp_zoom_percent(auto_.load());
    user_set_.store(false);
  }
  std::uint32_t expected = 0;
  current_.compare_exchange_strong(expected, candidate);
}

void UiZoom::reload() {
  current_.store(0);
  ensure_loaded();
}

ZoomStatus UiZoom::status() const {
  return ZoomStatus{.percent = current_.load(), .auto_percent = auto_.load(), .user_set = user_set_.load()};
}

Status UiZoom::save_choice(std::uint32_t requested) {
  ensure_loaded();
  const std::uint32_t percent = clamp_zoom_percent(requested);
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (ec) return error("create " + data_dir_.string() + ": " + os_error_text(ec));
  const fs::path file = saved_file();
  // A link in the file's name stays: the file it names is replaced, from a temporary file beside it (a rename
  // cannot cross file systems).
  auto target_found = platform::file_to_replace(file, platform::FinalLink::Follow);
  // A link that cannot be followed stays as it is: the file at its end may be the one that keeps the choice.
  if (!target_found) return error("write " + file.string() + ": " + target_found.error());
  const fs::path& target = *target_found;
  fs::path temp = target;
  temp += ".tmp";
  // The temporary file is written in place (renamed onto itself, which POSIX makes a no-op), so a failed write
  // and a failed rename onto the real name are told apart.
  if (auto written = platform::write_file_via(temp, temp, saved_zoom_text(SavedZoom{percent})); !written)
    return error("write " + temp.string() + ": " + written.error());
  fs::rename(temp, target, ec);
  if (ec) return error("rename " + file.string() + ": " + os_error_text(ec));
  user_set_.store(true);
  current_.store(percent);
  return {};
}

Status UiZoom::forget_choice() {
  ensure_loaded();
  const fs::path file = saved_file();
  std::error_code ec;
  if (!fs::remove(file, ec) && ec) return error("remove " + file.string() + ": " + os_error_text(ec));
  user_set_.store(false);
  current_.store(clamp_zoom_percent(auto_.load()));
  return {};
}

UiZoom& process_ui_zoom() {
  static UiZoom zoom(app_data_dir());
  return zoom;
}

namespace {

double zoom_factor(std::uint32_t percent) { return percent / 100.0; }

}  // namespace

void apply_zoom_to_webviews(webview::App& app, UiZoom& zoom) {
  const double factor = zoom_factor(zoom.current_percent());
  for (webview::Webview* view : app.webviews()) view->set_zoom(factor);
}

void apply_startup_zoom(webview::App& app, UiZoom& zoom) {
  webview::Window* window = app.window("main");
  if (!window) return;
  std::optional<ScreenInfo> screen;
  std::optional<WindowInfo> window_info;
  if (auto monitor = window->current_monitor()) {
    screen = ScreenInfo{static_cast<double>(monitor->size.width), static_cast<double>(monitor->size.height),
                        monitor->scale_factor};
    // A window takes the scale factor of the monitor that shows it.
    const webview::PhysicalSize inner = window->inner_size();
    window_info =
        WindowInfo{static_cast<double>(inner.width), static_cast<double>(inner.height), monitor->scale_factor};
  }
  const StartupFit fit = startup_fit(screen, window_info);
  if (fit.auto_percent) zoom.set_auto_percent(*fit.auto_percent);
  if (fit.resize_to) {
    window->set_size(fit.resize_to->width, fit.resize_to->height);
    window->center();
  }
  // A page may have loaded the zoom before the automatic percent of this screen was known.
  zoom.reload();
  const ZoomStatus status = zoom.status();
  log_fmt("ui_zoom: {}% ({}; automatic would be {}%)", status.percent, status.user_set ? "saved by user" : "automatic",
          status.auto_percent);
  for (webview::Webview* view : app.webviews()) {
    if (view->window_label() == "main") {
      view->set_zoom(zoom_factor(status.percent));
      break;
    }
  }
}

void zoom_on_page_load(webview::Webview& webview, const webview::PageLoadEvent& event, UiZoom& zoom) {
  zoom.ensure_loaded();
  webview.set_zoom(zoom_factor(zoom.current_percent()));
  if (event.kind == webview::PageLoadKind::Finished) webview.eval_script(std::string(zoom_hotkey_script()));
}

ZoomStatus get_ui_zoom(UiZoom& zoom) {
  zoom.ensure_loaded();
  return zoom.status();
}

Result<ZoomStatus> set_ui_zoom(webview::App& app, std::uint32_t percent, UiZoom& zoom) {
  TRY_STATUS(zoom.save_choice(percent));
  apply_zoom_to_webviews(app, zoom);
  return zoom.status();
}

Result<ZoomStatus> ui_zoom_step(webview::App& app, std::int32_t delta, UiZoom& zoom) {
  zoom.ensure_loaded();
  return set_ui_zoom(app, zoom_step_target(zoom.current_percent(), delta), zoom);
}

Result<ZoomStatus> ui_zoom_reset(webview::App& app, UiZoom& zoom) {
  TRY_STATUS(zoom.forget_choice());
  apply_zoom_to_webviews(app, zoom);
  return zoom.status();
}

}  // namespace tavrin
