// Deadline-bound waits and writes on a socket.
//
// The deadline lives only in these calls: the descriptor itself never
// carries one (no SO_RCVTIMEO), so whoever takes the socket next receives it
// exactly as it was. Every wait also watches a context, so closing a
// listener or cancelling a dial ends it at once.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace holvane {

// The deadline passed while waiting for the peer.
extern const Error kErrIOTimeout;  // "i/o timeout"

// The bounds of one exchange.
struct IOBounds {
  TimePoint deadline;
  Context ctx;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); fails with
// kErrIOTimeout at the deadline, or with the context's error.
Result<void> WaitReady(int fd, short events, const IOBounds& bounds);

// Writes all of `data` (MSG_NOSIGNAL: a closed peer is an error, not a signal).
// What the socket takes goes out at once, however late it is: the deadline
// bounds only the waits for the peer to make room.
Result<void> SendAll(int fd, std::string_view data, const IOBounds& bounds);

}  // namespace holvane
