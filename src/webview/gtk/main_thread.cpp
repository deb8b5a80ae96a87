/*
 * Queues closures to run once on GLib's default main loop, and tells whether the calling thread
 * owns that loop's context.
 */
#include "webview/gtk/main_thread.h"

#include <glib.h>

namespace tavrin::webview {

void post_to_main(std::function<void()> work) {
  // Boxed on the heap so the closure outlives this call; the destroy notify frees it once the idle
  // source is removed.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one call makes each posted closure run exactly once.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace tavrin::webview
