// The line loop: request lines from one descriptor, one task per request,
// response lines to another descriptor.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/request.h"

namespace holvane::bridge {

// The line buffer starts at 64 KiB and doubles as needed up to 1 MiB, which
// must hold a whole line with its line feed. The desktop application's
// lines are small; an upload names its file by path, never by content.
inline constexpr size_t kLineBufferStart = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Writes response lines to one descriptor, whole lines in the order in
// which reply() is called, so lines never interleave. One thread writes at a
// time: a line that comes while another thread writes is added to that
// thread's next write, and reply() returns; the writing thread writes until
// nothing is left. Lines that finish together thus leave in one write, which
// wakes the reader once. A failed write (a reader that went away, EPIPE) is
// ignored: the process goes on until its input ends. The process must
// ignore SIGPIPE.
class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  void reply(const Response& r);

 private:
  void writeAll(std::string_view text);

  int fd_;
  std::mutex encMu_;     // guards pending_ and writing_
  std::string pending_;  // whole lines for the writing thread's next write
  bool writing_ = false;
};

// Reads request lines from `inFd` until the input ends, a read fails or a
// line does not fit in kMaxLineBytes (that line is never answered), runs
// each request on its own task and answers through `out`. Returns once every
// request has written its line.
void serveLines(Bridge& b, int inFd, ResponseWriter& out);

}  // namespace holvane::bridge
