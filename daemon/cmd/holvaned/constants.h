// The numbers of the daemon core, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>

namespace holvane::daemon {

using namespace std::chrono_literals;

// ---- Path telemetry. ----

// How often every peer's path word is looked at: often enough to see a
// path that changes every few seconds, rarely enough that the walk over
// the table under connMu costs nothing.
inline constexpr auto kFlapObserveTick = 2s;
// Path changes older than this no longer count towards flapping.
inline constexpr auto kFlapWindow = 60s;
// A peer flaps from its 4th change within the window: one failure and its
// recovery, twice over, is no longer chance.
inline constexpr size_t kFlapThreshold = 4;
// A flapping peer calms down once at most this many changes remain in the
// window, so that it does not flip between the two states at the threshold.
inline constexpr size_t kFlapClearThreshold = 1;

}  // namespace holvane::daemon
