#pragma once

#include <functional>
#include <string>

namespace tavrin::webview {

// GDK ends the process at once (`_exit(1)`) when its connection to the X server is lost, which would leave
// everything the shell started running. This puts `on_lost` in its place: it is called once, on the thread that
// met the loss, with the display's name, and the process then ends with status 1 if it has not ended already.
// It may not draw or call GTK: the display is gone. False when the default display is not an X11 one, where
// nothing is watched.
bool watch_display_loss(std::function<void(const std::string& display)> on_lost);

}  // namespace tavrin::webview
