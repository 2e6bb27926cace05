#include "holvane-desktop-bridge/line_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "holvane-desktop-bridge/errors.h"
#include "holvane-desktop-bridge/handle.h"

namespace holvane::bridge {

void ResponseWriter::reply(const Response& r) { writeLine(FormatResponse(r)); }

void ResponseWriter::writeLine(std::string_view line) {
  std::lock_guard lk(encMu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

bool RequestTasks::start(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    running_++;
  }
  try {
    std::thread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // everything the task holds goes before it counts as finished
      std::lock_guard lk(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
    return true;
  } catch (...) {  // std::system_error when no thread can be made
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
    return false;
  }
}

void RequestTasks::waitAll() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return running_ == 0; });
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

}  // namespace

void serveLines(Bridge& b, int inFd, ResponseWriter& out) {
  LineReader reader(inFd);
  RequestTasks tasks;
  std::string_view raw;
  while (reader.next(raw)) {
    std::string_view line = TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    auto req = ParseRequest(line);
    if (!req) {
      out.reply(errorResponse("", kErrInvalidRequest));
      continue;
    }
    std::string id = req->id;
    bool started = tasks.start([&b, &out, req = std::move(*req)] { out.reply(handle(b, req)); });
    if (!started) out.reply(errorResponse(std::move(id), kErrBridgeInternal));
  }
  tasks.waitAll();
}

}  // namespace holvane::bridge
