// What an X key grab of an accelerator takes on this display's keyboard
// map: the key's keycode, and every modifier state to grab it in (the
// accelerator's own modifiers, with and without Caps Lock and Num Lock, so
// the shortcut works whichever lock is on).
#pragma once

#include <vector>

#include "base/result.h"
#include "shortcut/accelerator.h"

typedef struct _XDisplay Display;

namespace holvane::desktop {

struct KeyGrabPlan {
  int keycode = 0;
  // The accelerator's modifiers as X masks.
  unsigned modifiers = 0;
  // The lock masks that are ignored when matching an event (Caps, Num).
  unsigned locks = 0;
  // modifiers combined with each subset of the locks.
  std::vector<unsigned> states;
};

// Fails when the keyboard has no key for the accelerator's keysym.
Result<KeyGrabPlan> PlanKeyGrab(Display* display, const Accelerator& accelerator);

// True when `keycode` is a key of one of the modifiers in `mask` (a release
// of it lets go of the shortcut).
bool IsKeyOfModifiers(Display* display, int keycode, unsigned mask);

}  // namespace holvane::desktop
