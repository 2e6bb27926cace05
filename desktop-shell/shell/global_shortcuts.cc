/*
 * Turns shortcut texts from the page into X11 key grabs and reports their presses and releases
 * back through the transport. The register command parses the text, plans the grab and stores a
 * Held entry once the server has accepted it; unregister and ReleaseAll undo that. Key events
 * arrive through a GDK filter on the root window, which passes them to onKey to be matched against
 * the held entries. The constructor must find an X11 display, or every register fails.
 */
#include "shell/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include "shell/constants.h"

namespace holvane::desktop {

namespace {

constexpr std::string_view kTriggered = "shortcut.triggered";

// The shortcut's text from a command's arguments.
Result<std::string> shortcutArg(const nlohmann::json& args) {
  auto shortcut = args.find("shortcut");
  if (shortcut == args.end() || !shortcut->is_string()) return Failf("shortcut must be a text");
  return shortcut->get<std::string>();
}

// True when Ctrl, Alt and Super are all absent, in which case add refuses the shortcut. Other
// modifier bits do not count.
bool needsNoModifier(const Accelerator& a) {
  return (a.modifiers & (kControlModifier | kAltModifier | kSuperModifier)) == 0;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(Transport& transport) : transport_(transport) {
  GdkDisplay* display = gdk_display_get_default();
  // Leaving here keeps display_ null. add then refuses everything, so held_ stays empty and ungrab
  // never runs without a display.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  display_ = gdk_x11_display_get_xdisplay(display);
  // Repeats of a held key then come as presses without releases between.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
}

void GlobalShortcuts::AddCommands(CommandTable& commands) {
  commands.Add("shortcut.register", [this](const nlohmann::json& args, Reply reply) {
    auto text = shortcutArg(args);
    // A bad argument is carried over as a failed result, so one branch below answers both kinds of
    // error.
    auto added = text ? add(*text) : Result<void>(tl::unexpected(text.error()));
    if (added) {
      reply.Result(nullptr);
    } else {
      reply.Error(added.error().Text());
    }
  });
  commands.Add("shortcut.unregister", [this](const nlohmann::json& args, Reply reply) {
    auto text = shortcutArg(args);
    if (!text) {
      reply.Error(text.error().Text());
      return;
    }
    remove(*text);
    reply.Result(nullptr);
  });
}

Result<void> GlobalShortcuts::add(const std::string& text) {
  auto accelerator = ParseAccelerator(text);
  if (!accelerator) return Fail(accelerator.error());
  if (needsNoModifier(*accelerator)) return Failf("shortcut needs a modifier");
  if (display_ == nullptr) return Failf("global shortcuts need an X11 session");
  // The same shortcut again keeps its grab; the newest text names it.
  for (auto& held : held_) {
    // Compared in parsed form, so two texts that parse to the same accelerator share one entry and
    // one set of grabs.
    if (held.accelerator == *accelerator) {
      held.text = text;
      return Ok();
    }
  }
  if (held_.size() >= kMaxGlobalShortcuts)
    return Failf("at most {} shortcuts can be held at once", kMaxGlobalShortcuts);
  auto plan = PlanKeyGrab(display_, *accelerator);
  if (!plan) return Fail(plan.error());

  GdkDisplay* gdkDisplay = gdk_display_get_default();
  Window root = DefaultRootWindow(display_);
  // XGrabKey reports a refusal as an asynchronous X error, which would otherwise reach GDK's fatal
  // default handler. Popping the trap waits for the server and returns the error code, or 0 when
  // every grab went through.
  gdk_x11_display_error_trap_push(gdkDisplay);
  // X compares the modifier state exactly, so the same key is grabbed once for each state in the
  // plan.
  for (unsigned state : plan->states) {
    XGrabKey(display_, plan->keycode, state, root, False, GrabModeAsync, GrabModeAsync);
  }
  int error = gdk_x11_display_error_trap_pop(gdkDisplay);
  Held held{text, *accelerator, *plan};
  if (error != 0) {
    // Whatever part was grabbed goes again: all or nothing.
    ungrab(held);
    if (error == BadAccess) return Failf("shortcut is already taken by another application");
    return Failf("shortcut: the X server refused the grab (error {})", error);
  }
  held_.push_back(std::move(held));
  return Ok();
}

void GlobalShortcuts::remove(const std::string& text) {
  auto accelerator = ParseAccelerator(text);
  if (!accelerator) return;
  // Found by parsed form, not by text. A shortcut that is not held or does not parse is ignored,
  // and the command still answers null.
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.accelerator == *accelerator; });
  if (it == held_.end()) return;
  ungrab(*it);
  held_.erase(it);
}

void GlobalShortcuts::ReleaseAll() {
  for (const auto& held : held_) ungrab(held);
  held_.clear();
}

void GlobalShortcuts::ungrab(const Held& held) {
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  Window root = DefaultRootWindow(display_);
  gdk_x11_display_error_trap_push(gdkDisplay);
  // Releasing a combination this client does not hold has no effect, so this also serves add after
  // a partly failed grab.
  for (unsigned state : held.plan.states) XUngrabKey(display_, held.plan.keycode, state, root);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
}

void GlobalShortcuts::onKey(bool press, int keycode, unsigned state) {
  // The loop goes through all entries without stopping at a match, since letting go of one
  // modifier can end several shortcuts.
  for (auto& held : held_) {
    const KeyGrabPlan& plan = held.plan;
    // Example: with plan.modifiers 0x04 and plan.locks 0x12, a press with state 0x16 leaves 0x04
    // and matches, while 0x17 leaves 0x05 and does not. The mask 0xFF drops the mouse button bits,
    // which start at 0x100.
    if (press) {
      // The 8 modifier bits, less the locks, say which grab it was.
      bool ours = keycode == plan.keycode && (state & 0xFF & ~plan.locks) == plan.modifiers;
      if (!ours || held.down) continue;  // a repeat of a held key
      held.down = true;
      transport_.Notify(kTriggered, {{"shortcut", held.text}, {"state", "pressed"}});
    } else if (held.down && (keycode == plan.keycode || IsKeyOfModifiers(display_, keycode, plan.modifiers))) {
      // Whichever comes up first, the key or a modifier, clears the flag, so the second release
      // sends nothing.
      held.down = false;
      transport_.Notify(kTriggered, {{"shortcut", held.text}, {"state", "released"}});
    }
  }
}

// Only observes: events are passed on to GDK in every case.
GdkFilterReturn GlobalShortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  static_cast<GlobalShortcuts*>(data)->onKey(event->type == KeyPress, static_cast<int>(event->xkey.keycode),
                                             event->xkey.state);
  return GDK_FILTER_CONTINUE;
}

}  // namespace holvane::desktop
