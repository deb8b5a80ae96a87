#pragma once

namespace tavrin::testing {

// Asks the X window `window` to close as a window manager does when the user closes it (WM_DELETE_WINDOW), on the
// display of $DISPLAY; false when the message could not be sent. Apart from the tests, as Xlib's macros (Status,
// None) would clash with names of ours.
bool ask_window_to_close(unsigned long window);

}  // namespace tavrin::testing
