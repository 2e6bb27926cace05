/*
 * Gives the client's own failures their texts, which reach the page unchanged and are compared
 * whole by the tests.
 */
#include "bridge_client/errors.h"

namespace holvane::desktop {

const Error kErrUnsupportedBridgeMethod = Error::Named("unsupported bridge method");
const Error kErrBridgeNotInstalled = Error::Named("desktop bridge is not installed");
const Error kErrBridgeFailedToStart = Error::Named("desktop bridge failed to start");
// For a call whose writes all failed; one already waiting when its child ends gets
// kErrBridgeExited.
const Error kErrBridgeFailed = Error::Named("desktop bridge failed");
const Error kErrBridgeTimedOut = Error::Named("desktop bridge timed out");
const Error kErrBridgeExited = Error::Named("desktop bridge exited");
const Error kErrBridgeRequestTooLarge = Error::Named("bridge request too large");

}  // namespace holvane::desktop
