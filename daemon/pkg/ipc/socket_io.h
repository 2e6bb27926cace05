// Deadline-bound reads and writes on a socket during the handshake.
//
// The handshake's deadline lives only in these calls: the descriptor itself
// never carries one (no SO_RCVTIMEO), so gRPC receives it exactly as it was.
// Every wait also watches a context, so closing the listener or cancelling
// a dial ends a handshake at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace holvane::ipc {

// The deadline passed while waiting for the peer.
extern const Error kErrIOTimeout;  // "i/o timeout"
// The stream ended before the first byte of a JSON value (blanks aside).
extern const Error kErrEndBeforeValue;  // "EOF"

// The bounds of one handshake step.
struct IOBounds {
  TimePoint deadline;
  Context ctx;
};

// Writes all of `data` (MSG_NOSIGNAL: a closed peer is an error, not a signal).
Result<void> SendAll(int fd, std::string_view data, const IOBounds& bounds);

// Reads the first JSON value on the socket and returns its text. Leading
// blanks are skipped. Not one byte past the value's end is consumed: data
// is peeked and only the value's own bytes are taken off the socket, so
// whatever follows (the RPC stream) stays for the next reader. Values longer
// than `maxLen` bytes fail. The text is only delimited here, not checked:
// parse it afterwards.
Result<std::string> ReadJsonValue(int fd, const IOBounds& bounds, size_t maxLen);

// Takes the blanks (space, tab, CR, LF) that have already arrived off the
// socket and stops at the first other byte. Never waits for more data: a
// peer may well send nothing after its handshake line.
void DropArrivedBlanks(int fd);

}  // namespace holvane::ipc
