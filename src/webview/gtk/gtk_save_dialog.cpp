/*
 * Shows a native save dialog that confirms overwrites and filters by one extension, then hands the
 * chosen path, or nothing, to a callback without blocking. The callback travels to the response
 * handler inside a heap-allocated Pending. The handler takes ownership of it, so it is freed when
 * the response arrives.
 */
#include "webview/gtk/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace tavrin::webview {
namespace {

struct Pending {
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // The path is copied before g_free; a cancel, a close or a missing filename leaves chosen
      // empty.
      chosen = path;
      g_free(path);
    }
  }
  // Drops the reference that choose created, which is the dialog's only release.
  g_object_unref(dialog);
  pending->done(std::move(chosen));
}

}  // namespace

void GtkSaveDialog::choose(const std::string& suggested_name, const std::string& filter_name,
                           const std::string& extension, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  // For example, the extension "pdf" gives the pattern "*.pdf".
  gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tavrin::webview
