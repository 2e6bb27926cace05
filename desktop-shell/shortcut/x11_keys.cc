/*
 * Translates an accelerator into the keycode and modifier states that an X key grab needs. Which
 * Mod bit carries Alt, Super or Num Lock depends on the keyboard, so PlanKeyGrab finds it in the
 * server's modifier map. IsKeyOfModifiers searches the same map by keycode. The map is fetched
 * anew for each lookup, while a finished plan keeps the values it was made with.
 */
#include "shortcut/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace holvane::desktop {

namespace {

// The modifier mask (Mod1 … Mod5, or another) whose keys include one with
// `keysym`; 0 when no modifier has such a key.
unsigned maskOfKeysym(Display* display, KeySym keysym) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  // The map has eight rows: Shift, Lock, Control, Mod1 to Mod5. A key in row 3 gives 1 << 3 = 8,
  // which is Mod1Mask. The loops stop without returning, so the map is freed below.
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      // Code 0 marks an unused slot in a row. Only the key's first group and unshifted level are
      // compared.
      if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == keysym) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// Tries the left key, then the right one; the fallback serves a map in which neither is bound to a
// modifier.
unsigned maskOfEither(Display* display, KeySym left, KeySym right, unsigned fallback) {
  unsigned mask = maskOfKeysym(display, left);
  if (mask == 0) mask = maskOfKeysym(display, right);
  return mask != 0 ? mask : fallback;
}

}  // namespace

Result<KeyGrabPlan> PlanKeyGrab(Display* display, const Accelerator& accelerator) {
  KeyCode keycode = XKeysymToKeycode(display, accelerator.keysym);
  if (keycode == 0) return Failf("shortcut key is not on this keyboard");
  KeyGrabPlan plan;
  plan.keycode = keycode;
  if (accelerator.modifiers & kShiftModifier) plan.modifiers |= ShiftMask;
  if (accelerator.modifiers & kControlModifier) plan.modifiers |= ControlMask;
  if (accelerator.modifiers & kAltModifier) plan.modifiers |= maskOfEither(display, XK_Alt_L, XK_Alt_R, Mod1Mask);
  if (accelerator.modifiers & kSuperModifier) {
    plan.modifiers |= maskOfEither(display, XK_Super_L, XK_Super_R, Mod4Mask);
  }
  unsigned numLock = maskOfKeysym(display, XK_Num_Lock);
  plan.locks = LockMask | numLock;
  // With Control (4) and Num Lock on Mod2 (16) the states are 4, 6, 20 and 22. Without a Num Lock
  // modifier numLock is 0, the last two repeat the first two, and the check below leaves 4 and 6.
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numLock, LockMask | numLock}) {
    unsigned state = plan.modifiers | locks;
    bool seen = false;
    for (unsigned s : plan.states) seen = seen || s == state;
    if (!seen) plan.states.push_back(state);
  }
  return plan;
}

bool IsKeyOfModifiers(Display* display, int keycode, unsigned mask) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return false;
  bool found = false;
  for (int mod = 0; mod < 8 && !found; ++mod) {
    if ((mask & (1u << mod)) == 0) continue;
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == keycode) found = true;
    }
  }
  XFreeModifiermap(map);
  return found;
}

}  // namespace holvane::desktop
