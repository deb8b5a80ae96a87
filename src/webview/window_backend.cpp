#include "webview/window_backend.h"

#include <dlfcn.h>

namespace tavrin::webview {

Result<const WindowBackend*> load_window_backend(const std::filesystem::path& dir) {
  const std::string path = (dir / kWindowModuleName).string();
  // Kept for the life of the process: the window runs until exit.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return error(dlerror());
  using Entry = const WindowBackend* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, kWindowBackendSymbol));
  if (!entry) return error(std::string(kWindowBackendSymbol) + " missing in " + path);
  return entry();
}

}  // namespace tavrin::webview
