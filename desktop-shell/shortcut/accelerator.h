// A keyboard shortcut in the page's text form ("Ctrl+Shift+Space"):
// modifiers and one key joined by "+", names compared without regard to
// case. Parsing needs no display: the key becomes its X keysym.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace holvane::desktop {

// Modifier bits of our own (the X masks differ by keyboard map).
enum ShortcutModifier : unsigned {
  kShiftModifier = 1,
  kControlModifier = 2,
  kAltModifier = 4,
  kSuperModifier = 8,
};

struct Accelerator {
  unsigned modifiers = 0;  // ShortcutModifier bits
  uint32_t keysym = 0;     // the X keysym of the key ("space", "a", "F5")

  bool operator==(const Accelerator&) const = default;
};

// Fails with the reason: "shortcut is empty", "unknown key \"…\" in
// shortcut", "shortcut has no key", "shortcut names more than one key".
Result<Accelerator> ParseAccelerator(std::string_view text);

}  // namespace holvane::desktop
