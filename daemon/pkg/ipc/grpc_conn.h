// gRPC over authenticated IPC connections.
//
// Both ends hand the socket of a finished handshake to gRPC as a ready
// transport. A channel made this way never dials again: once its connection
// breaks, every call fails with UNAVAILABLE, and the client must dial a new
// channel.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "ipc/conn.h"
#include "ipc/listener.h"

namespace holvane::ipc {

// The authority that client channels name.
inline constexpr const char* kChannelTarget = "holvaned";

// Gives an accepted connection to a started server, which owns it from then.
Result<void> ServeConn(grpc::Server& server, Conn conn);

// Accepts connections and gives each to `server` until the listener is
// closed (then Ok). Running short of descriptors or memory is waited out
// with a growing pause; any other accept error is returned.
Result<void> ServeGRPC(AuthListener& listener, grpc::Server& server);

// A channel over a dialled connection, which it owns from then.
Result<std::shared_ptr<grpc::Channel>> ChannelFromConn(Conn conn);

// DialAuthenticated, then ChannelFromConn.
Result<std::shared_ptr<grpc::Channel>> DialChannel(const Context& ctx, const std::string& path,
                                                   std::span<const uint8_t> key);

}  // namespace holvane::ipc
