/*
 * Sends an X window the client message a window manager sends on close, WM_PROTOCOLS carrying
 * WM_DELETE_WINDOW, over its own display connection, which the call opens and closes.
 */
#include "e2e/window_close.h"

#include <X11/Xlib.h>

namespace tavrin::testing {

bool ask_window_to_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 makes the payload five longs: l[0] names the protocol asked for, and l[1] is its
  // timestamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);
  return sent;
}

}  // namespace tavrin::testing
