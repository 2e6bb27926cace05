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

// ---- Credentials. ----

// A device-token exchange at connect or renewal gives up after this: the
// control client's own request limit, so that a stalled control plane
// holds up connect no longer than any other call.
inline constexpr auto kDeviceExchangeTimeout = 10s;
// An access token is renewed this long before it expires, so that a slow
// or failing exchange still has time to succeed on a retry.
inline constexpr auto kTokenRenewMargin = 600s;
// The shortest wait before a renewal, and the wait after a failed one: a
// control plane that is down is asked twice a minute, not in a loop.
inline constexpr auto kTokenRetryDelay = 30s;
// The longest wait before a renewal, whatever expiry the control plane
// names: a year is past any token's life, and far below what a clock can
// add to its time.
inline constexpr auto kMaxTokenRefreshDelay = std::chrono::hours(24 * 365);

// ---- Enrolment. ----

// A device name is a label in device lists: 80 bytes hold any sensible
// name. The limit counts bytes of UTF-8, as storage does, not characters.
inline constexpr size_t kMaxDeviceNameBytes = 80;

// ---- RPCs. ----

// How often running RPCs are checked for a caller that went away (the
// synchronous gRPC server tells a handler only when asked), so that its
// network steps end soon after.
inline constexpr auto kRPCCancelPoll = 100ms;

}  // namespace holvane::daemon
