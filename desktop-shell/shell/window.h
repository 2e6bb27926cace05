// The window "main": undecorated (the page draws its own title bar),
// 1280 x 800 at first, never smaller than 920 x 620, with resize edges of
// its own along the border (an undecorated window gets none from the
// window manager), the application's icon, and the web view filling it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.h"

namespace holvane::desktop {

// Creates and shows the window holding `view`; it takes the focus.
GtkWindow* CreateMainWindow(const AppContext& context, WebKitWebView* view);

// Brings the window to the front and gives it the input focus (a second
// start's request).
void PresentWindow(GtkWindow* window);

}  // namespace holvane::desktop
