// Every GTK and WebKit call happens on the main thread, the one that runs
// the GLib main loop. Work from other threads is handed over here.
#pragma once

#include <functional>

namespace holvane::desktop {

// Runs `fn` on the main loop's thread: at once when called there, else as
// soon as the loop gets to it.
void RunOnMain(std::function<void()> fn);

}  // namespace holvane::desktop
