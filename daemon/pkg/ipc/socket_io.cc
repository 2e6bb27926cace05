#include "ipc/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/sys_error.h"
#include "ipc/json_value.h"

namespace holvane::ipc {

const Error kErrIOTimeout = Error::Named("i/o timeout");
const Error kErrEndBeforeValue = Error::Named("EOF");

namespace {

const Error kErrUnexpectedEnd = Error::Named("unexpected EOF");

// Waits until `fd` is ready for `events`, the deadline passes or the
// context ends.
Result<void> waitReady(int fd, short events, const IOBounds& bounds) {
  for (;;) {
    if (auto err = bounds.ctx.Err()) return Fail(*err);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kErrIOTimeout);
    // Round up, so that a wait of less than a millisecond is not a busy loop.
    int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    pollfd fds[2] = {{fd, events, 0}, {bounds.ctx.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", "", errno));
    }
    if (fds[1].revents != 0) continue;  // reported by ctx.Err() above
    if (fds[0].revents != 0) return Ok();
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes exactly `n` bytes that were peeked before off the socket.
Result<void> consume(int fd, size_t n) {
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

Result<void> SendAll(int fd, std::string_view data, const IOBounds& bounds) {
  while (!data.empty()) {
    if (auto ready = waitReady(fd, POLLOUT, bounds); !ready) return ready;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(SysError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadJsonValue(int fd, const IOBounds& bounds, size_t maxLen) {
  JsonValueScanner scanner;
  std::string value;
  char buf[512];
  for (;;) {
    if (auto ready = waitReady(fd, POLLIN, bounds); !ready) return Fail(ready.error());
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) {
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
          complete = true;
          break;
      }
      if (value.size() > maxLen) return Failf("JSON value longer than {} bytes", maxLen);
    }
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
    while (blanks < static_cast<size_t>(n) && isBlank(buf[blanks])) blanks++;
    if (blanks == 0 || !consume(fd, blanks)) return;
    if (blanks < static_cast<size_t>(n)) return;
  }
}

}  // namespace holvane::ipc
