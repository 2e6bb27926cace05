// The line protocol's own fixed failure texts.
#pragma once

#include "base/error.h"

namespace holvane::bridge {

extern const Error kErrInvalidRequest;     // "invalid request": a line that is not a request
extern const Error kErrInvalidParameters;  // "invalid parameters": "params" neither absent, null nor an object
extern const Error kErrUnsupportedMethod;  // "unsupported bridge method": a name outside the table
extern const Error kErrBridgeInternal;     // "bridge internal error": a method that threw
extern const Error kErrRequestFailed;      // "request failed": a method's error with no text

}  // namespace holvane::bridge
