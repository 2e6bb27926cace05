/*
 * Draws the window icon at compile time from a text picture, one character per pixel. render maps
 * each character of kArt to a colour and writes its four bytes into an array, which WindowIcon
 * hands out as a view, so nothing is computed or allocated at run time.
 */
#include "shell/icon.h"

#include <array>
#include <string_view>

namespace holvane::desktop {

namespace {

// The artwork: a rounded square in the page theme's primary colour holding
// a dark "H". '.' is transparent, '#' the square, 'H' the letter.
constexpr std::string_view kArt[kIconSize] = {
    "................................", "......####################......", "....########################....",
    "...##########################...", "..############################..", "..############################..",
    ".##############################.", ".##############################.", ".########HHHH######HHHH########.",
    ".########HHHH######HHHH########.", ".########HHHH######HHHH########.", ".########HHHH######HHHH########.",
    ".########HHHH######HHHH########.", ".########HHHH######HHHH########.", ".########HHHHHHHHHHHHHH########.",
    ".########HHHHHHHHHHHHHH########.", ".########HHHHHHHHHHHHHH########.", ".########HHHHHHHHHHHHHH########.",
    ".########HHHH######HHHH########.", ".########HHHH######HHHH########.", ".########HHHH######HHHH########.",
    ".########HHHH######HHHH########.", ".########HHHH######HHHH########.", ".########HHHH######HHHH########.",
    ".##############################.", ".##############################.", "..############################..",
    "..############################..", "...##########################...", "....########################....",
    "......####################......", "................................",
};

struct Rgba {
  uint8_t r, g, b, a;
};
constexpr Rgba kSquare{0x7f, 0x8f, 0xff, 0xff};  // the theme's primary
constexpr Rgba kLetter{0x05, 0x06, 0x11, 0xff};  // its content colour
constexpr Rgba kClear{0, 0, 0, 0};

// Pixels follow each other without padding: column x of row y starts at byte (y * 32 + x) * 4. The
// first '#' of row 1, in column 6, thus starts at byte 152. Every row needs exactly 32 characters,
// as a shorter one would shift all pixels after it.
constexpr std::array<uint8_t, kIconSize * kIconSize * 4> render() {
  std::array<uint8_t, kIconSize * kIconSize * 4> pixels{};
  size_t at = 0;
  for (const auto& row : kArt) {
    for (char c : row) {
      // Any character other than '#' and 'H' becomes transparent, not just '.'.
      Rgba p = c == '#' ? kSquare : c == 'H' ? kLetter : kClear;
      pixels[at++] = p.r;
      pixels[at++] = p.g;
      pixels[at++] = p.b;
      pixels[at++] = p.a;
    }
  }
  return pixels;
}

constexpr auto kPixels = render();
static_assert(kPixels.size() == 4096);

}  // namespace

// The view points at static data, so it stays valid for the whole run and the caller frees
// nothing.
std::span<const uint8_t> WindowIcon() { return kPixels; }

}  // namespace holvane::desktop
