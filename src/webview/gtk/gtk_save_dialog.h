#pragma once

#include "webview/save_dialog.h"

namespace tavrin::webview {

// GtkFileChooserNative: the portal's dialog where one runs, else GTK's own. Never blocks the main loop.
class GtkSaveDialog final : public SaveDialog {
 public:
  void choose(const std::string& suggested_name, const std::string& filter_name, const std::string& extension,
              std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace tavrin::webview
