// A bridge in memory for the client's tests: the test reads the lines the
// client wrote and answers as the bridge would, and decides when a child
// fails to start, fails a write or ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "bridge_client/child.h"

namespace holvane::desktop {

class MemoryChild : public BridgeChild {
 public:
  MemoryChild() : written_(1 << 16), output_(1 << 16) {}

  bool Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (failWrites_ || killed_) return false;
    written_.TryPush(std::string(bytes));
    return true;
  }
  void Kill() override {
    std::lock_guard lk(mu_);
    killed_ = true;
  }
  void ReadOutput(const std::function<void(std::string_view)>& onLine) override {
    while (auto line = output_.Pop(Context::Background())) onLine(*line);
  }

  // The next line the client wrote (line feed included), or nothing in time.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return written_.PopUntil(Context::Background(), std::chrono::steady_clock::now() + timeout);
  }
  bool NothingWritten() { return written_.Size() == 0; }
  // One line of the child's standard output, as the reader gets it.
  void Emit(std::string line) { output_.TryPush(std::move(line)); }
  // The output ends, as when the child exits.
  void End() { output_.Close(); }
  void FailWrites() {
    std::lock_guard lk(mu_);
    failWrites_ = true;
  }
  bool Killed() {
    std::lock_guard lk(mu_);
    return killed_;
  }

 private:
  std::mutex mu_;
  bool failWrites_ = false;
  bool killed_ = false;
  BoundedQueue<std::string> written_;
  BoundedQueue<std::string> output_;
};

// The children a client started; hand Launcher() to the client.
class MemoryBridge : public std::enable_shared_from_this<MemoryBridge> {
 public:
  std::unique_ptr<BridgeLauncher> Launcher() {
    struct Launcher : BridgeLauncher {
      std::shared_ptr<MemoryBridge> bridge;
      Result<std::shared_ptr<BridgeChild>> Start() override { return bridge->start(); }
    };
    auto launcher = std::make_unique<Launcher>();
    launcher->bridge = shared_from_this();
    return launcher;
  }

  // Children started from now on fail every write, as dead children do.
  void FailWritesOfNewChildren() {
    std::lock_guard lk(mu_);
    failNewWrites_ = true;
  }
  // Starts fail with `error` until cleared (nothing).
  void FailStarts(std::optional<Error> error) {
    std::lock_guard lk(mu_);
    startError_ = std::move(error);
  }
  int Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  // The n-th child started (1 for the first), once it exists.
  std::shared_ptr<MemoryChild> Child(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return children_.size() >= n; })) return nullptr;
    return children_[n - 1];
  }
  size_t Started() {
    std::lock_guard lk(mu_);
    return children_.size();
  }
  // Ends every child's output, so their readers finish.
  void EndAll() {
    std::lock_guard lk(mu_);
    for (auto& child : children_) child->End();
  }

 private:
  Result<std::shared_ptr<BridgeChild>> start() {
    std::lock_guard lk(mu_);
    ++attempts_;
    if (startError_) return tl::unexpected<Error>(*startError_);
    children_.push_back(std::make_shared<MemoryChild>());
    if (failNewWrites_) children_.back()->FailWrites();
    cv_.notify_all();
    return std::shared_ptr<BridgeChild>(children_.back());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> startError_;
  bool failNewWrites_ = false;
  int attempts_ = 0;
  std::vector<std::shared_ptr<MemoryChild>> children_;
};

}  // namespace holvane::desktop
