// The entry point of the window module (libtavrin-window.so).
#include "webview/gtk/gtk_save_dialog.h"
#include "webview/window_backend.h"

namespace {

std::shared_ptr<tavrin::webview::SaveDialog> make_save_dialog() {
  return std::make_shared<tavrin::webview::GtkSaveDialog>();
}

// The table this module hands out: one entry starts the shell app, the other builds a new GTK save
// dialog per call.
const tavrin::webview::WindowBackend kBackend{&tavrin::webview::run_shell_app, &make_save_dialog};

}  // namespace

// C linkage and default visibility keep this symbol findable by its plain name; the pointer refers
// to static storage.
extern "C" __attribute__((visibility("default"))) const tavrin::webview::WindowBackend* tavrin_window_backend() {
  return &kBackend;
}
