// The numbers of the daemon core, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/context.h"

namespace holvane::daemon {

using namespace std::chrono_literals;

// ---- The process. ----

// The C library allocator's arenas that the daemon's threads share. Left to
// itself it makes up to eight per core as threads come, and what the
// threads of an ended connection freed stays in the pages of their arenas:
// every reconnect left the daemon's resident memory higher (by half a
// megabyte at first on a 15-core machine) until the arenas the cores allow
// were all in use, and each arena maps 64 MiB. With two, the memory of an
// ended connection serves the next; the direct path's throughput measured
// the same (holvane-ice-bench).
inline constexpr int kMallocArenas = 2;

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

// ---- Connection lifecycle. ----

// The tunnel interface's name.
inline constexpr const char* kTunName = "utun";
// How often the entered network's configuration is fetched again: peers
// that join or leave show up within half a minute, and a hundred devices
// cost the control plane a few requests a second.
inline constexpr auto kMeshPollInterval = 30s;
// A configuration fetch (connect, entering, leaving, each mesh poll) gives
// up after this: the control client's own request limit.
inline constexpr auto kConfigFetchTimeout = 10s;
// The STUN list is only a help (host candidates work without it), so it
// may hold up connect for less than the calls that it needs.
inline constexpr auto kSTUNFetchTimeout = 5s;
// Registration's own bound; the control client's 10 s per request ends a
// stalled call first.
inline constexpr auto kRegisterTimeout = 15s;
// The lookup of the control host for the fake-IP hint: a warning is not
// worth holding up connect for longer than a slow resolver needs.
inline constexpr auto kFakeIPLookupTimeout = 3s;
// How long disconnect waits for the closed ICE manager's tasks: each ends
// on its own once its connection or its signalling call (5 s at most, after
// the gathering's 5 s) is over, so a longer wait means one hangs, and
// disconnect goes on rather than hang with it.
inline constexpr auto kICETasksEndTimeout = 15s;

// ---- RPCs. ----

// How often running RPCs are checked for a caller that went away (the
// synchronous gRPC server tells a handler only when asked), so that its
// network steps end soon after.
inline constexpr auto kRPCCancelPoll = 100ms;

// ---- Connectivity reports and reachability. ----

// How often relay-only peers are checked for signs of life: one device
// read per pass, and a quiet peer is noticed within a pass of its limit.
inline constexpr auto kReachMonitorTick = 10s;
// A peer watched for less than this is never reported unreachable: a fresh
// relay session needs a handshake or two before anything arrives.
inline constexpr int64_t kReachGraceSec = 30;
// A peer without a handshake for this long and with no bytes arriving is
// quiet: WireGuard renews a live session's handshake every 2 minutes only
// when traffic flows, and a keepalive every 25 s keeps bytes arriving, so
// 70 s is more than two missed keepalives.
inline constexpr int64_t kReachStaleSec = 70;
// A report that the control plane has not taken by then is dropped: the
// next poll sends a fresh one.
inline constexpr auto kReportTimeout = 3s;

// ---- ICE readiness, relay fallback and retry. ----

// The first wait before a new ICE attempt after a fallback, and the
// shortest back-off step: long enough for a path that just failed to
// settle (a NAT binding to expire, a link to come back), short enough that
// a passing loss costs a user seconds on the relay, not minutes.
inline constexpr auto kICERetryBase = 10s;
// The longest back-off step: a pair of NATs that never lets a direct path
// through costs one attempt (a few signalling messages and STUN checks)
// every ten minutes.
inline constexpr auto kICERetryCap = 600s;
// How often due attempts are looked for: half the first step, so that an
// attempt starts at most 5 s after it is due.
inline constexpr auto kICERetryTick = 5s;
// A flapping peer waits at least this long between attempts: two minutes
// on the relay is steadier than a direct path lost every few seconds.
inline constexpr auto kFlapDampInterval = 120s;

// ---- Lab pacing. ----

// The periods of the mesh poll and of the ICE retry policy as the daemon
// uses them: the constants above, or each of them divided by a lab's
// speed-up (the hidden option lab-speedup), so that a soak runs days of
// polls, path changes and back-off in minutes, in the same proportions.
// The reachability watch and the path observation keep their periods:
// they judge a WireGuard device's handshakes and what a user sees, both in
// real time.
struct Pacing {
  Duration meshPoll = kMeshPollInterval;
  Duration iceRetryTick = kICERetryTick;
  Duration iceRetryBase = kICERetryBase;
  Duration iceRetryCap = kICERetryCap;
  Duration flapDamp = kFlapDampInterval;

  // Every period divided by `factor` (1 or more).
  static Pacing SpedUp(int64_t factor) {
    Pacing p;
    for (Duration* d : {&p.meshPoll, &p.iceRetryTick, &p.iceRetryBase, &p.iceRetryCap, &p.flapDamp}) *d /= factor;
    return p;
  }
};

}  // namespace holvane::daemon
