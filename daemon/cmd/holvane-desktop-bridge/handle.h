// One request, from its name and parameters to its response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/request.h"

namespace holvane::bridge {

// Error texts reach the desktop application cut to this many bytes.
inline constexpr size_t kMaxErrorBytes = 240;

// The request's response; never fails. A method's error is cut by
// safeError; a method that throws is answered kErrBridgeInternal.
Response handle(Bridge& b, const Request& req);

// The method table's step: "params" becomes the parameter set (nothing,
// "" or null: an empty one; an object: its members; anything else fails
// with kErrInvalidParameters, before the name is looked at), then the
// method runs by its exact name (kErrUnsupportedMethod for any other).
Result<Value> dispatch(Bridge& b, std::string_view method, const std::optional<nlohmann::json>& params);

// The error's text cut to its first kMaxErrorBytes bytes (the writer turns
// a character cut in two into one U+FFFD per byte); an empty text becomes
// kErrRequestFailed's, so that a failure never reads as a success.
std::string safeError(const Error& err);

}  // namespace holvane::bridge
