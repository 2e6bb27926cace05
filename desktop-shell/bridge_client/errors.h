// The bridge child client's own failures: fixed lower-case texts the page
// shows unchanged.
#pragma once

#include "base/error.h"

namespace holvane::desktop {

extern const Error kErrUnsupportedBridgeMethod;  // "unsupported bridge method"
extern const Error kErrBridgeNotInstalled;       // "desktop bridge is not installed"
extern const Error kErrBridgeFailedToStart;      // "desktop bridge failed to start"
extern const Error kErrBridgeFailed;             // "desktop bridge failed"
extern const Error kErrBridgeTimedOut;           // "desktop bridge timed out"
extern const Error kErrBridgeExited;             // "desktop bridge exited"
extern const Error kErrBridgeRequestTooLarge;    // "bridge request too large"

}  // namespace holvane::desktop
