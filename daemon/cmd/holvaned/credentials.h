// The daemon's credentials: the device token that enrolment stored and the
// access token that a login tool may leave in the state directory. Both
// are read on every use, environment first.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace holvane::daemon {

// The device token: $HOLVANE_DEVICE_TOKEN when it is set and not empty
// (trimmed; blanks alone mean none), else device.token trimmed. Empty when
// there is none; a file that cannot be read counts as none.
std::string loadDeviceToken(const std::string& stateDir);

// The access token: $HOLVANE_DAEMON_JWT byte for byte when it is set and
// not empty, else the `token` file without its trailing line feeds,
// carriage returns and spaces. Errors: "read <path>: <cause> (run
// `holvane-cli login` first or set HOLVANE_DAEMON_JWT)", "<path> is empty".
Result<std::string> loadAuthToken(const std::string& stateDir);

// The wait before renewing a token that expires at `expiresAt`, both times
// in Unix seconds: until 600 s before the expiry, and never under 30 s.
Duration tokenRefreshDelay(int64_t expiresAt, int64_t now);

}  // namespace holvane::daemon
