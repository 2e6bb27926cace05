// Global shortcuts (the push-to-talk key): a key the page registers is
// grabbed on the X server's root window, so it works while another
// application has the focus, and each press and each release reaches the
// page as the notification "shortcut.triggered" {shortcut, state}, state
// "pressed" or "released".
//
// A held key gives one press and one release: the server's auto-repeat is
// made detectable (repeats come as presses alone) and a key that is down
// already is not pressed again. Letting go of one of the shortcut's
// modifiers before the key releases it too.
//
// A grab sees every press of its key on the whole display, so the page may
// grab only keys with Ctrl, Alt or Super, and at most a few at once; a plain
// key would let it read what the user types elsewhere. A grab another
// client holds already fails the register. The grabs belong to the page:
// a newly loaded page (a reload, as after signing out) starts with none.
//
// X11 only. Under Wayland GDK talks to the compositor, which offers no such
// grab; the register then fails.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <vector>

#include "shell/commands.h"
#include "shell/transport.h"
#include "shortcut/accelerator.h"
#include "shortcut/x11_keys.h"

namespace holvane::desktop {

class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(Transport& transport);
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // shortcut.register, shortcut.unregister.
  void AddCommands(CommandTable& commands);

  // Lets go of every grab (the page that made them is gone).
  void ReleaseAll();

 private:
  struct Held {
    std::string text;  // as the page registered it; notifications carry it
    Accelerator accelerator;
    KeyGrabPlan plan;
    bool down = false;
  };

  Result<void> add(const std::string& text);
  void remove(const std::string& text);
  void ungrab(const Held& held);
  void onKey(bool press, int keycode, unsigned state);
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);

  Transport& transport_;
  // Null outside an X11 session.
  Display* display_ = nullptr;
  std::vector<Held> held_;
};

}  // namespace holvane::desktop
