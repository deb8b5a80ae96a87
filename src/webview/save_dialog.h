#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavrin::webview {

// A native save-file dialog. `done` gets the chosen path, or nothing when the dialog was cancelled or could
// not open; it runs once, on the main thread, after the user has closed the dialog.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual void choose(const std::string& suggested_name, const std::string& filter_name, const std::string& extension,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace tavrin::webview
