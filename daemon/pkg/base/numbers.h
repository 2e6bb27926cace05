// Numbers from outside (JSON requests carry every number as a double) turned
// into integers without undefined behaviour.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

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

// The whole of `text` as a decimal number of type T, or nothing: no
// spaces, no trailing characters, nothing outside T's range.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace holvane
