/*
 * Waits and writes on a socket under a deadline and a context. SendAll tries the socket first and
 * calls WaitReady only when it is full, so data the socket accepts at once costs no poll.
 */
#include "base/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/sys_error.h"

namespace holvane {

const Error kErrIOTimeout = Error::Named("i/o timeout");

Result<void> WaitReady(int fd, short events, const IOBounds& bounds) {
  for (;;) {
    if (auto err = bounds.ctx.Err()) return Fail(*err);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline - std::chrono::steady_clock::now());
    // A deadline further off than 60 s is waited for in slices, which also keeps the value within
    // an int.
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
    // Error and hang-up flags count as ready too; the caller's next call on the socket reports
    // them.
    if (fds[0].revents != 0) return Ok();
  }
}

Result<void> SendAll(int fd, std::string_view data, const IOBounds& bounds) {
  while (!data.empty()) {
    if (auto err = bounds.ctx.Err()) return Fail(*err);
    // MSG_DONTWAIT makes this call non-blocking even on a blocking descriptor, so waiting happens
    // only in WaitReady.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("write", "", errno));
      // Full: wait for the peer to read.
      if (auto ready = WaitReady(fd, POLLOUT, bounds); !ready) return ready;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace holvane
