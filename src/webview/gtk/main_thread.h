#pragma once

#include <functional>
#include <memory>

namespace tavrin::webview {

// Runs `work` on the main thread, from the GLib main loop; safe to call from any thread.
void post_to_main(std::function<void()> work);

// Whether the calling thread runs the main loop now.
bool on_main_thread();

// Shares an object that only the main thread may destroy (it holds WebKit or JavaScriptCore references, which
// are not thread-safe). When the last copy goes on another thread, a command's task thread for instance, the
// object is handed to the main loop and destroyed there.
template <class T>
std::shared_ptr<T> shared_on_main(std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [](T* p) {
    if (on_main_thread()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
}

}  // namespace tavrin::webview
