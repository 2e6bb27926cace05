// The window "main": undecorated (the page draws its own title bar),
// 1280 x 800 at first, never smaller than 920 x 620, with resize edges of
// its own along the border (an undecorated window gets none from the
// window manager), the application's icon, and the web view filling it;
// both painted in the page's background until the page paints.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.h"

namespace holvane::desktop {

// Creates the window holding `view`; it is shown by ShowMainWindow.
GtkWindow* CreateMainWindow(const AppContext& context, WebKitWebView* view);

// Shows the window; it takes the focus. Called after the view was told to
// load its page: a view shown before that could be painted while its web
// process was starting, and that first paint then waited for the web
// process, which in turn waited for the main thread (held by the paint)
// to start the load, until WebKit gave up after half a second (about one
// start in four).
void ShowMainWindow(const AppContext& context, GtkWindow* window, WebKitWebView* view);

// Brings the window to the front and gives it the input focus (a second
// start's request).
void PresentWindow(GtkWindow* window);

}  // namespace holvane::desktop
