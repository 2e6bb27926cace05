// The page's controls of the window "main": minimize, the maximize toggle,
// moving it with the pointer (the title bar's drag region), the close
// request and the final destroy.
//
// Closing is the page's decision: the page's close button (window.close)
// and the system's close (the window manager's WM_DELETE_WINDOW) both only
// raise the notification "window.close_requested"; the page leaves its
// network and presence, then calls window.destroy, which ends the main
// loop. A page whose web process has ended can no longer answer, so the
// system's close then destroys the window at once.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/commands.h"
#include "shell/transport.h"

namespace holvane::desktop {

class WindowControls {
 public:
  // Watches `window` and `view` for the rest of the process.
  WindowControls(GtkWindow* window, WebKitWebView* view, Transport& transport);
  WindowControls(const WindowControls&) = delete;
  WindowControls& operator=(const WindowControls&) = delete;

  // window.minimize, window.toggle_maximize, window.start_dragging,
  // window.close, window.destroy.
  void AddCommands(CommandTable& commands);

 private:
  // The last press of a pointer button on the view: a drag starts from it.
  struct Press {
    guint button = 0;
    gint xRoot = 0;
    gint yRoot = 0;
    guint32 time = 0;
  };

  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  // True while `press`'s button is still held down.
  bool held(const Press& press) const;
  void requestClose();

  GtkWindow* window_;
  WebKitWebView* view_;
  Transport& transport_;
  Press press_;
  bool pageGone_ = false;
};

}  // namespace holvane::desktop
