// The line loop: request lines from one descriptor, one task per request,
// response lines to another descriptor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/request.h"

namespace holvane::bridge {

// The line buffer starts at 64 KiB and doubles as needed up to 1 MiB, which
// must hold a whole line with its line feed. The desktop application's
// lines are small; an upload names its file by path, never by content.
inline constexpr size_t kLineBufferStart = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Writes response lines to one descriptor, one whole line at a time
// (encMu), so lines never interleave. A failed write (a reader that went
// away, EPIPE) is ignored: the process goes on until its input ends. The
// process must ignore SIGPIPE.
class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  void reply(const Response& r);

 private:
  void writeLine(std::string_view line);

  int fd_;
  std::mutex encMu_;
};

// The running request tasks: one detached thread each, counted, so that the
// end of input can wait for all of them.
class RequestTasks {
 public:
  // Runs `task` on a thread of its own; false when no thread could be
  // started (the task then does not run).
  bool start(std::function<void()> task);
  // Waits until every started task has returned.
  void waitAll();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// Reads request lines from `inFd` until the input ends, a read fails or a
// line does not fit in kMaxLineBytes (that line is never answered), runs
// each request on its own task and answers through `out`. Returns once every
// request has written its line.
void serveLines(Bridge& b, int inFd, ResponseWriter& out);

}  // namespace holvane::bridge
