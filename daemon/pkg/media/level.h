// Sound level of a frame, for voice-activity detection.
#pragma once

#include <cstdint>
#include <span>

namespace holvane::media {

// RMS level in dBFS (0 for a full-scale square wave); -120 for an empty
// frame or one whose RMS is at most 1e-9.
double PcmDBFS(std::span<const int16_t> frame);

}  // namespace holvane::media
