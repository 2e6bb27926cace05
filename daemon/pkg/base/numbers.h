// Numbers from outside (JSON requests carry every number as a double) turned
// into integers without undefined behaviour.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace holvane {

// `v` truncated toward zero, saturated at T's range; NaN gives 0. A plain
// cast of a double outside the range is undefined ("limit": 1e300).
template <std::integral T>
T TruncateToInt(double v) {
  using Limits = std::numeric_limits<T>;
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(Limits::min())) return Limits::min();
  // The maximum of a 64-bit type rounds up to a power of two as a double, so
  // every double that is not below it is out of range.
  if (v >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<T>(v);
}

}  // namespace holvane
