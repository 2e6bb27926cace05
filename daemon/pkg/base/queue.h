// A bounded queue between threads: producers never block (a full queue
// refuses the item, and the caller counts the drop), consumers wait for an
// item, the end of their context, a deadline, or the queue's closing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace holvane {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is then dropped.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Waits for an item. Nothing when `ctx` is done, or the queue is closed and
  // empty (items pushed before Close() are still handed out).
  std::optional<T> Pop(const Context& ctx) { return popUntil(ctx, std::nullopt); }
  // As Pop, and also nothing once `deadline` has passed.
  std::optional<T> PopUntil(const Context& ctx, TimePoint deadline) { return popUntil(ctx, deadline); }

  // Refuses further pushes and wakes every waiting consumer.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> popUntil(const Context& ctx, std::optional<TimePoint> deadline) {
    {
      std::lock_guard lk(mu_);
      if (auto item = takeLocked()) return item;
      if (closed_) return std::nullopt;
    }
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto item = takeLocked()) return item;
      if (closed_ || ctx.Done()) return std::nullopt;
      if (deadline) {
        if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && items_.empty()) return std::nullopt;
      } else {
        cv_.wait(lk);
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace holvane
