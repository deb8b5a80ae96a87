#include "shell/window_download_events.h"

#include <string>

namespace tavrin {

void WindowDownloadEvents::attach(webview::App& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void WindowDownloadEvents::detach() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

void WindowDownloadEvents::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  if (!app_) return;
  // Web views belong to the main thread; the window may close before the posted work runs there.
  app_->run_on_main([self = shared_from_this(), event = std::string(event), payload] {
    webview::App* app = nullptr;
    {
      std::lock_guard held(self->mutex_);
      app = self->app_;
    }
    if (app) app->emit_all(event, payload);
  });
}

}  // namespace tavrin
