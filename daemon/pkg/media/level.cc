/*
 * Turns 16-bit samples into one loudness figure: the root of their mean square, in decibels.
 */
#include "media/level.h"

#include <cmath>

#include "media/constants.h"

namespace holvane::media {

double PcmDBFS(std::span<const int16_t> frame) {
  if (frame.empty()) return kSilenceDBFS;
  double sum = 0;
  for (int16_t s : frame) {
    const double v = s / 32768.0;
    sum += v * v;
  }
  const double rms = std::sqrt(sum / static_cast<double>(frame.size()));
  // The logarithm of 0 is minus infinity.
  if (rms <= 1e-9) return kSilenceDBFS;
  return 20 * std::log10(rms);
}

}  // namespace holvane::media
