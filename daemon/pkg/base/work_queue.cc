#include "base/work_queue.h"

namespace holvane {

std::shared_ptr<WorkQueue> WorkQueue::Make(std::shared_ptr<TaskGroup> tasks, size_t workers, size_t capacity) {
  return std::shared_ptr<WorkQueue>(new WorkQueue(std::move(tasks), workers, capacity));
}

bool WorkQueue::Submit(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= capacity_) {
      refused_++;
      return false;
    }
    waiting_.push_back(std::move(fn));
    if (running_ >= workers_) return true;
    running_++;
  }
  if (tasks_->Go([self = shared_from_this()] { self->drain(); })) return true;
  // No thread for a task: the tasks still running take the work; with none
  // left, what waits is refused (the new piece with it).
  std::lock_guard lk(mu_);
  running_--;
  if (running_ > 0) return true;
  refused_ += waiting_.size();
  waiting_.clear();
  return false;
}

uint64_t WorkQueue::TakeRefused() {
  std::lock_guard lk(mu_);
  return std::exchange(refused_, 0);
}

void WorkQueue::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        running_--;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }
}

}  // namespace holvane
