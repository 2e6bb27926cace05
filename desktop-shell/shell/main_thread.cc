/*
 * Moves the callable to the heap and lets GLib's default main context run it.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace holvane::desktop {

void RunOnMain(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; GLib then calls the destroy function, which deletes the
        // task.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace holvane::desktop
