// The application's window icon: 32 x 32 RGBA pixels, rows top to bottom,
// in the program's constant data.
#pragma once

#include <cstdint>
#include <span>

namespace holvane::desktop {

inline constexpr int kIconSize = 32;

// 4,096 bytes (32 x 32 x 4), referenced in place.
std::span<const uint8_t> WindowIcon();

}  // namespace holvane::desktop
