/*
 * Defines the bridge's fixed error values once for the whole program; static initializers in other
 * files may run earlier and must not use them.
 */
#include "holvane-desktop-bridge/errors.h"

namespace holvane::bridge {

const Error kErrInvalidRequest = Error::Named("invalid request");
const Error kErrInvalidParameters = Error::Named("invalid parameters");
const Error kErrUnsupportedMethod = Error::Named("unsupported bridge method");
const Error kErrBridgeInternal = Error::Named("bridge internal error");
const Error kErrRequestFailed = Error::Named("request failed");

}  // namespace holvane::bridge
