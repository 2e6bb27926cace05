// The lines a component logged, for tests: Func() is the log function to
// hand it (it may outlive this object), and the lines can be searched and
// waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace holvane::testsupport {

class LogLines {
 public:
  // Appends each message as one line (and echoes it to standard error when
  // `echo` is set).
  std::function<void(std::string_view)> Func(bool echo = false) const {
    return [s = state_, echo](std::string_view msg) {
      if (echo) fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
      {
        std::lock_guard lk(s->mu);
        s->lines.emplace_back(msg);
      }
      s->cv.notify_all();
    };
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(state_->mu);
    return state_->lines;
  }
  // The lines that hold `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lk(state_->mu);
    return countLocked(part);
  }
  // Waits up to `timeout` until `n` lines hold `part`.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout, size_t n = 1) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return countLocked(part) >= n; });
  }
  // Every line, one per line, for a failure message.
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  size_t countLocked(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : state_->lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace holvane::testsupport
