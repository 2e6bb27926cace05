// Work done in the order it came by a few tasks of a task group, which start
// as work arrives and end when none is left: a burst of a thousand pieces
// of work costs a few threads, not a thousand. The queue has a bound; what
// does not fit is refused and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/task_group.h"

namespace holvane {

class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
 public:
  // At most `workers` tasks of `tasks` at once, and `capacity` pieces of
  // work waiting for them.
  static std::shared_ptr<WorkQueue> Make(std::shared_ptr<TaskGroup> tasks, size_t workers, size_t capacity);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `fn`, starting a task for it when fewer than `workers` run;
  // false, with `fn` dropped, when `capacity` pieces wait already, or when
  // no task runs and none can be started (what waited is dropped too and
  // counted as refused).
  bool Submit(std::function<void()> fn);
  // The pieces refused since the last call.
  uint64_t TakeRefused();

 private:
  WorkQueue(std::shared_ptr<TaskGroup> tasks, size_t workers, size_t capacity)
      : tasks_(std::move(tasks)), workers_(workers), capacity_(capacity) {}
  // A task's work: the queue's pieces, one after another, until none is left.
  void drain();

  const std::shared_ptr<TaskGroup> tasks_;
  const size_t workers_;
  const size_t capacity_;
  std::mutex mu_;
  std::deque<std::function<void()>> waiting_;
  size_t running_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace holvane
