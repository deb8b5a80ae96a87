#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "webview/save_dialog.h"
#include "webview/shell_config.h"

namespace tavrin::webview {

// What the window module offers. It is loaded only by the windowed shell.
struct WindowBackend {
  Result<int> (*run)(ShellConfig config);
  std::shared_ptr<SaveDialog> (*make_save_dialog)();
};

inline constexpr const char* kWindowModuleName = "libtavrin-window.so";
inline constexpr const char* kWindowBackendSymbol = "tavrin_window_backend";

// Opens the window module in `dir` (the shell's own folder); later calls for the same folder give the first
// call's result.
[[nodiscard]] Result<const WindowBackend*> load_window_backend(const std::filesystem::path& dir);

}  // namespace tavrin::webview
