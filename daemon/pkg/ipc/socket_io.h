// Deadline-bound reads on a socket during the handshake (the waits and
// writes are base/socket_io.h's: the deadline lives only in the calls, so
// gRPC receives the descriptor exactly as it was).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/socket_io.h"

namespace holvane::ipc {

// The stream ended before the first byte of a JSON value (blanks aside).
extern const Error kErrEndBeforeValue;  // "EOF"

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

// Takes the end of a line off the socket: blanks up to and including the
// first line feed, waiting for them within `bounds`, since the line feed
// may come in a later segment than the text before it. Stops early at the
// first other byte (left on the socket: the peer sent no line feed), and
// at the deadline or the end of the stream. Blanks that have arrived right
// after the line feed go with it.
void SkipLineEnd(int fd, const IOBounds& bounds);

}  // namespace holvane::ipc
