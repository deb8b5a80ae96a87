#include "webview/gtk/display_loss.h"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace tavrin::webview {
namespace {

// Set on the main thread before the event loop runs.
std::function<void(const std::string&)> g_on_lost;
std::atomic<bool> g_lost{false};

// Xlib's handler for a lost connection. It must not return: Xlib would end the process itself, through exit(),
// with the loop still in the middle of a call into the display.
int on_io_error(Display* display) {
  if (!g_lost.exchange(true) && g_on_lost) {
    const char* name = display ? DisplayString(display) : nullptr;
    g_on_lost(name ? name : "");
  }
  _exit(1);
}

}  // namespace

bool watch_display_loss(std::function<void(const std::string& display)> on_lost) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  g_on_lost = std::move(on_lost);
  // Process-wide: it covers every connection Xlib holds here (GDK's, and any WebKit opens itself).
  XSetIOErrorHandler(on_io_error);
  return true;
}

}  // namespace tavrin::webview
