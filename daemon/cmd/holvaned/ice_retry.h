// The ICE retry schedule of one peer: after a fallback a new ICE attempt
// waits 10 s, and every attempt that does not make the path ready doubles
// the wait, up to 600 s. The entries live in the daemon record (daemon.h)
// and outlast the connection; ice_retry.cc holds the rules that use them.
#pragma once

#include "base/clock.h"

namespace holvane::daemon {

struct ICERetryState {
  // The back-off step; zero or less counts as unset.
  Duration interval{0};
  // The earliest time of the next attempt.
  TimePoint nextAttempt{};

  // After an attempt at `now`: the step doubles (from `base`, 10 s, when
  // unset, to at most `cap`, 600 s) and the next attempt is that step away.
  void backoffAfterAttempt(TimePoint now, Duration base, Duration cap);
};

}  // namespace holvane::daemon
