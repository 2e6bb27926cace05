#include "holvane-desktop-bridge/line_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

  // The next line, reading as long as it takes; false at the end of input,
  // on a read error and on a line longer than the buffer may grow. A last
  // line without a line feed is still given.
  bool next(std::string_view& line) {
    for (;;) {
      if (buffered(line)) return true;
      if (ended()) return false;
      readOnce();
    }
  }

  // The next line among the bytes read so far, or, once the input has
  // ended, the last line without a line feed; false when there is none.
  bool buffered(std::string_view& line) {
    if (const void* lf = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
      size_t at = static_cast<const char*>(lf) - buf_.data();
      line = std::string_view(buf_.data() + start_, at - start_);
      start_ = at + 1;
      return true;
    }
    if (eof_ && start_ < end_) {
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return true;
    }
    return false;
  }

  // Reads once, as much as the descriptor has (waiting only when it has
  // nothing); the end of input, a read error and a line that cannot fit end
  // the reading.
  void readOnce() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineBytes) {
        failed_ = true;
        return;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n == 0) eof_ = true;
      if (n > 0) end_ += static_cast<size_t>(n);
      return;
    }
  }

  // No line is left to read: the input ended (and its last line was
  // taken), a read failed, or a line did not fit.
  bool ended() const { return failed_ || (eof_ && start_ == end_); }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// The lines of one input, each request on a task of its own.
//
// A request line usually comes alone, and the application waits for its
// answer, so the thread that reads it serves it: handing it to another
// thread would put a wake-up between the line and the daemon call. Reading
// must go on meanwhile, so reading is a turn that idle threads wait for in
// one epoll set where the input is armed one-shot: the input's next bytes
// wake exactly one of them (the one that waited last, whose stack and
// caches are warm), which reads what came, arms the input again for the
// others, starts a task for every line it read but the last, and serves
// the last itself while the others wait for the next bytes. When no idle
// thread would be left waiting, it starts one first. No thread ever wakes
// another to read or to serve a lone line.
//
// Input that cannot be waited on (a regular file, which is always ready)
// is read by one thread that starts a task for every line.
class LineServer {
 public:
  LineServer(Bridge& b, int inFd, ResponseWriter& out) : b_(b), out_(out), inFd_(inFd), reader_(inFd) {}
  ~LineServer() {
    if (epollFd_ >= 0) ::close(epollFd_);
    if (endFd_ >= 0) ::close(endFd_);
  }

  void run() {
    if (watchInput()) {
      idle_ = 1;
      if (!tasks_.start([this] { takeTurns(); })) readAll();
    } else {
      readAll();
    }
    tasks_.waitAll();
  }

 private:
  bool watchInput() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    endFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (epollFd_ < 0 || endFd_ < 0) return false;
    epoll_event in{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = inFd_}};
    epoll_event end{.events = EPOLLIN, .data = {.fd = endFd_}};
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, inFd_, &in) == 0 &&
           ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, endFd_, &end) == 0;
  }

  void readAll() {
    std::string_view raw;
    while (reader_.next(raw)) {
      if (auto req = request(raw)) startRequest(std::move(*req));
    }
  }

  // One reading thread's life: its turns at the input, each followed by the
  // line it serves, until the input ends or it has idled long enough with
  // another idle thread beside it.
  void takeTurns() {
    for (;;) {
      if (!awaitTurn()) return;
      std::vector<Request> reqs;
      bool reading = readTurn(reqs);
      if (!reading) {
        endReading();
        for (auto& r : reqs) startRequest(std::move(r));
        return;
      }
      if (!reqs.empty()) serve(std::move(reqs));
      std::lock_guard lk(mu_);
      idle_++;
    }
  }

  // A task for every request but the last, which this thread serves
  // itself once another waits for the next turn.
  void serve(std::vector<Request> reqs) {
    Request last = std::move(reqs.back());
    reqs.pop_back();
    for (auto& r : reqs) startRequest(std::move(r));
    if (!keepOneWaiting()) {
      startRequest(std::move(last));
      return;
    }
    out_.reply(handle(b_, last));
  }

  // An idle reading thread waits this long for input before it ends, when
  // another waits beside it.
  static constexpr int kIdleLingerMs = std::chrono::milliseconds(kIdleThreadLinger).count();

  // Waits for the input's next bytes: true with the turn taken, false when
  // this thread is to end (input ended, or idled out).
  bool awaitTurn() {
    for (;;) {
      epoll_event ev{};
      int n = ::epoll_wait(epollFd_, &ev, 1, kIdleLingerMs);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      if (ended_ || n < 0) {
        idle_--;
        return false;
      }
      if (n > 0 && ev.data.fd == inFd_) {
        idle_--;
        return true;
      }
      if (idle_ > 1) {  // timed out, and another idle thread waits
        idle_--;
        return false;
      }
    }
  }

  // Reads what the input holds and takes its whole lines; false when
  // reading has ended, else the input is armed again for the next turn.
  bool readTurn(std::vector<Request>& reqs) {
    std::lock_guard lk(readMu_);
    reader_.readOnce();
    std::string_view raw;
    while (reader_.buffered(raw)) {
      if (auto req = request(raw)) reqs.push_back(std::move(*req));
    }
    if (reader_.ended()) return false;
    epoll_event in{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = inFd_}};
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, inFd_, &in) == 0;
  }

  // Before a thread serves a line, some other thread must wait for the
  // next: one that is idle, or one started now. False when none could be
  // started.
  bool keepOneWaiting() {
    {
      std::lock_guard lk(mu_);
      if (idle_ > 0) return true;
      idle_++;  // the thread started below, from its start on
    }
    if (tasks_.start([this] { takeTurns(); })) return true;
    std::lock_guard lk(mu_);
    idle_--;
    return false;
  }

  // Every idle thread wakes (the end descriptor stays readable) and ends.
  void endReading() {
    std::lock_guard lk(mu_);
    ended_ = true;
    uint64_t one = 1;
    (void)!::write(endFd_, &one, sizeof one);
  }

  // The request of one raw line; a blank line is skipped and an unreadable
  // one answered at once.
  std::optional<Request> request(std::string_view raw) {
    std::string_view line = TrimUnicodeSpace(raw);
    if (line.empty()) return std::nullopt;
    auto req = ParseRequest(line);
    if (!req) {
      out_.reply(errorResponse("", kErrInvalidRequest));
      return std::nullopt;
    }
    return std::move(*req);
  }

  void startRequest(Request req) {
    std::string id = req.id;
    bool started = tasks_.start([this, req = std::move(req)] { out_.reply(handle(b_, req)); });
    if (!started) out_.reply(errorResponse(std::move(id), kErrBridgeInternal));
  }

  Bridge& b_;
  ResponseWriter& out_;
  int inFd_;
  int epollFd_ = -1;
  int endFd_ = -1;
  std::mutex readMu_;  // the turn's hold on reader_, so each turn sees the last one's state
  LineReader reader_;
  std::mutex mu_;    // guards idle_ and ended_
  size_t idle_ = 0;  // reading threads waiting for a turn (or about to)
  bool ended_ = false;
  RequestTasks tasks_;
};

}  // namespace

void serveLines(Bridge& b, int inFd, ResponseWriter& out) { LineServer(b, inFd, out).run(); }

}  // namespace holvane::bridge
