#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "onboarding/download_commands.h"
#include "webview/webview.h"

namespace tavrin {

// Download events go to the window while it exists. A download can outlive the window, so the run holds this
// object rather than the application, and what arrives after the window is gone is dropped.
class WindowDownloadEvents final : public DownloadEvents, public std::enable_shared_from_this<WindowDownloadEvents> {
 public:
  void attach(webview::App& app);
  // From the main thread, before the application goes; work already posted then finds no window.
  void detach();
  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  std::mutex mutex_;
  webview::App* app_ = nullptr;
};

}  // namespace tavrin
