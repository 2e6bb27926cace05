// The client's side of the IPC socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "ipc/conn.h"

namespace holvane::ipc {

// Connects to the daemon at `path` and runs the client half of the
// handshake under `key`. The connection is refused unless the socket file
// and the process listening on it belong to this user or root, so that a
// process that took the path cannot relay a real daemon's challenge.
// Errors: the connect error unchanged ("dial unix <path>: connection
// refused", at once when no daemon listens), "dial unix <path>: socket
// belongs to uid N", or "ipc auth: <cause>" when the handshake fails.
// With a wrong key the dial still succeeds: the daemon closes the
// connection, which the first RPC sees as a broken connection.
Result<Conn> DialAuthenticated(const Context& ctx, const std::string& path, std::span<const uint8_t> key);

}  // namespace holvane::ipc
