/*
 * Turns shortcut text into modifier bits and one X keysym. ParseAccelerator cuts the text at each
 * plus sign, trims and lowercases the part, and looks it up first as a modifier, then as a key.
 * The parts may come in any order, and the first one that fits neither lookup, or is a second key,
 * ends the parse with an error.
 */
#include "shortcut/accelerator.h"

#include <X11/keysym.h>

#include <optional>
#include <utility>

#include "base/strings.h"

namespace holvane::desktop {

namespace {

// Compares exactly, so `name` must already be in lower case. "cmd" gives Super, while "cmdorctrl"
// gives Control.
std::optional<unsigned> modifierNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> kNames[] = {
      {"shift", kShiftModifier},       {"ctrl", kControlModifier},
      {"control", kControlModifier},   {"commandorcontrol", kControlModifier},
      {"cmdorctrl", kControlModifier}, {"alt", kAltModifier},
      {"option", kAltModifier},        {"super", kSuperModifier},
      {"meta", kSuperModifier},        {"cmd", kSuperModifier},
      {"command", kSuperModifier},
  };
  for (const auto& [n, bit] : kNames) {
    if (n == name) return bit;
  }
  return std::nullopt;
}

std::optional<uint32_t> keyNamed(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    // The keysyms of letters and digits run in sequence: 'c' gives XK_a + 2, which is XK_c.
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  // A lone "f" was taken as a letter above. Longer names starting with "f" end in this block, so
  // one added to the table below would not be found.
  if (name.size() >= 2 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      // Testing n before each further digit keeps it from overflowing: "f999" stops at the third
      // digit, when n is 99. "f12" gives 12 and so XK_F1 + 11.
      if (c < '0' || c > '9' || n > 24) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"pause", XK_Pause},
      {"printscreen", XK_Print},
  };
  for (const auto& [n, keysym] : kNames) {
    if (n == name) return keysym;
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> ParseAccelerator(std::string_view text) {
  // Without this check, blank text would be reported as an unknown key with an empty name.
  if (TrimSpace(text).empty()) return Failf("shortcut is empty");
  Accelerator accelerator;
  bool haveKey = false;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    std::string_view part = TrimSpace(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    std::string name = ToLower(part);
    if (auto bit = modifierNamed(name)) {
      accelerator.modifiers |= *bit;
    } else if (auto keysym = keyNamed(name)) {
      if (haveKey) return Failf("shortcut names more than one key");
      accelerator.keysym = *keysym;
      haveKey = true;
    } else {
      // Quotes the part as the page spelled it, not the lowercased name.
      return Failf("unknown key \"{}\" in shortcut", part);
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+" this equals the text's length; substr then gives an empty part, which
    // is refused as an unknown key.
    start = plus + 1;
  }
  if (!haveKey) return Failf("shortcut has no key");
  return accelerator;
}

}  // namespace holvane::desktop
