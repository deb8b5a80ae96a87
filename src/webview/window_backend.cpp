#include "webview/window_backend.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::webview {

namespace {

Result<const WindowBackend*> open_window_backend(const std::filesystem::path& dir) {
  const std::string path = (dir / kWindowModuleName).string();
  // Kept for the life of the process: the window runs until exit.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return error(dlerror());
  using Entry = const WindowBackend* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, kWindowBackendSymbol));
  if (!entry) return error(std::string(kWindowBackendSymbol) + " missing in " + path);
  return entry();
}

}  // namespace

Result<const WindowBackend*> load_window_backend(const std::filesystem::path& dir) {
  // Loaded once: start-up loads it early, and the window assembly takes the same result (or error).
  static std::mutex mutex;
  static std::optional<std::pair<std::filesystem::path, Result<const WindowBackend*>>> loaded;
  std::lock_guard lock(mutex);
  if (!loaded || loaded->first != dir) loaded.emplace(dir, open_window_backend(dir));
  return loaded->second;
}

}  // namespace tavrin::webview
