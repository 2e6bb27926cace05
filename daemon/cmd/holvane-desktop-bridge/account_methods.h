// The methods that call the control plane or the service API for the
// signed-in account, through authedJSON: profile, profiles, lobbies,
// presence, rooms, messages, the room's file list and devices. Each
// passes the server's reply body on as its result.
#pragma once

#include <string_view>

#include "base/result.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

// devices.revoke (and sign-out) without a device id.
extern const Error kErrDeviceIDRequired;  // "device id required"

// DELETE /api/devices/<id> at the control plane; an id that is empty after
// trimming fails with kErrDeviceIDRequired before anything is sent.
Result<Value> revokeDevice(Bridge& b, std::string_view id);

// GET /api/devices at the control plane.
Result<Value> listDevices(Bridge& b);

}  // namespace holvane::bridge
