/*
 * Cuts handshake text off a socket while leaving later bytes for the next reader. Each loop peeks
 * at queued data with MSG_PEEK, decides how many leading bytes belong to it, and passes that count
 * to consume, which removes them. ReadJsonValue and SkipLineEnd wait through WaitReady within the
 * caller's bounds, while DropArrivedBlanks takes only what is queued. Peek and removal are
 * separate calls, so nothing else may read the descriptor in between.
 */
#include "ipc/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/sys_error.h"
#include "ipc/json_value.h"

namespace holvane::ipc {

const Error kErrEndBeforeValue = Error::Named("EOF");

namespace {

const Error kErrUnexpectedEnd = Error::Named("unexpected EOF");

// Takes exactly `n` bytes that were peeked before off the socket.
Result<void> consume(int fd, size_t n) {
  // Holds bytes only to discard them; a count of 300 goes as 256, then 44.
  char sink[256];
  while (n > 0) {
    ssize_t got = ::recv(fd, sink, std::min(n, sizeof sink), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "", errno));
    }
    if (got == 0) return Fail(kErrUnexpectedEnd);
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadJsonValue(int fd, const IOBounds& bounds, size_t maxLen) {
  JsonValueScanner scanner;
  std::string value;
  char buf[512];
  for (;;) {
    if (auto ready = WaitReady(fd, POLLIN, bounds); !ready) return Fail(ready.error());
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      // Back to WaitReady, so a retry still counts against the bounds.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) {
      // A value such as 12 has no closing character, so the end of the stream may be what
      // completes it.
      if (scanner.CompleteAtEnd()) return value;
      return Fail(scanner.Started() ? kErrUnexpectedEnd : kErrEndBeforeValue);
    }
    size_t take = 0;
    bool complete = false;
    for (ssize_t i = 0; i < n && !complete; i++) {
      switch (scanner.Feed(buf[i])) {
        case JsonValueScanner::Step::kBlank:
          take++;
          break;
        case JsonValueScanner::Step::kTaken:
          take++;
          value += buf[i];
          break;
        case JsonValueScanner::Step::kComplete:
          take++;
          value += buf[i];
          complete = true;
          break;
        case JsonValueScanner::Step::kBeyond:
          // The byte is not counted in take, so it stays on the socket.
          complete = true;
          break;
      }
      if (value.size() > maxLen) return Failf("JSON value longer than {} bytes", maxLen);
    }
    // An unfinished value's bytes must go too, or the next peek would feed them to the scanner
    // again.
    if (auto taken = consume(fd, take); !taken) return Fail(taken.error());
    if (complete) return value;
  }
}

void DropArrivedBlanks(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t blanks = 0;
    while (blanks < static_cast<size_t>(n) && IsJSONBlank(buf[blanks])) blanks++;
    if (blanks == 0 || !consume(fd, blanks)) return;
    // A chunk of nothing but blanks may have more behind it, so only a shorter run ends the loop.
    if (blanks < static_cast<size_t>(n)) return;
  }
}

void SkipLineEnd(int fd, const IOBounds& bounds) {
  char buf[64];
  for (;;) {
    if (!WaitReady(fd, POLLIN, bounds)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    // For "\r\n{" this reaches 2: the line feed is counted before the loop stops, and the brace
    // stays queued.
    size_t blanks = 0;
    bool lineFeed = false;
    while (blanks < static_cast<size_t>(n) && !lineFeed && IsJSONBlank(buf[blanks])) lineFeed = buf[blanks++] == '\n';
    if (blanks > 0 && !consume(fd, blanks)) return;
    if (lineFeed) {
      DropArrivedBlanks(fd);
      return;
    }
    if (blanks < static_cast<size_t>(n)) return;
  }
}

}  // namespace holvane::ipc
