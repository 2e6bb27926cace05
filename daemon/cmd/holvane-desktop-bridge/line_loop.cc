#include "holvane-desktop-bridge/line_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "holvane-desktop-bridge/errors.h"
#include "holvane-desktop-bridge/handle.h"
#include "holvane-desktop-bridge/request_tasks.h"

namespace holvane::bridge {

void ResponseWriter::reply(const Response& r) {
  std::string line = FormatResponse(r);
  std::unique_lock lk(encMu_);
  pending_ += line;
  if (writing_) return;  // the writing thread takes it before it returns
  writing_ = true;
  while (!pending_.empty()) {
    std::string text;
    text.swap(pending_);
    lk.unlock();
    writeAll(text);
    lk.lock();
  }
  writing_ = false;
}

void ResponseWriter::writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Takes one line (without its line feed) at a time from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kLineBufferStart) {}

  // The next line; false at the end of input, on a read error and on a line
  // longer than the buffer may grow. A last line without a line feed is
  // still given.
  bool next(std::string_view& line) {
    for (;;) {
      if (const void* lf = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        size_t at = static_cast<const char*>(lf) - buf_.data();
        line = std::string_view(buf_.data() + start_, at - start_);
        start_ = at + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // True when next() would have to wait for more input: no whole line is
  // buffered and the input has not ended.
  bool wouldWait() const { return !eof_ && std::memchr(buf_.data() + start_, '\n', end_ - start_) == nullptr; }

 private:
  // Reads more; false when the line cannot fit or reading fails.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineBytes) return false;
      buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// The lines of one input. Reading moves between threads, one at a time:
// while further lines are buffered, the reading thread gives each request a
// task of its own and reads on; when the line it took is the last one
// buffered, so that reading on would wait for the desktop application, it
// hands the reading to another task and serves that request itself. A
// request that the application waits for thus starts on a thread that is
// already running, without waking another first, and reading never waits
// for a request.
class LineServer {
 public:
  LineServer(Bridge& b, int inFd, ResponseWriter& out) : b_(b), out_(out), reader_(inFd) {}

  void run() {
    read();
    tasks_.waitAll();
  }

 private:
  // Reads until the input ends, or until it has handed the reading on and
  // served a request.
  void read() {
    std::string_view raw;
    while (reader_.next(raw)) {
      std::string_view line = TrimUnicodeSpace(raw);
      if (line.empty()) continue;
      auto req = ParseRequest(line);
      if (!req) {
        out_.reply(errorResponse("", kErrInvalidRequest));
        continue;
      }
      // From a successful start on, the reader belongs to the new task.
      if (!reader_.wouldWait() || !tasks_.start([this] { read(); })) {
        startRequest(std::move(*req));
        continue;
      }
      out_.reply(handle(b_, *req));
      return;
    }
  }

  void startRequest(Request req) {
    std::string id = req.id;
    bool started = tasks_.start([this, req = std::move(req)] { out_.reply(handle(b_, req)); });
    if (!started) out_.reply(errorResponse(std::move(id), kErrBridgeInternal));
  }

  Bridge& b_;
  ResponseWriter& out_;
  LineReader reader_;
  RequestTasks tasks_;
};

}  // namespace

void serveLines(Bridge& b, int inFd, ResponseWriter& out) { LineServer(b, inFd, out).run(); }

}  // namespace holvane::bridge
