// Background tasks that an owner starts and later waits for, all together.
//
// Each task runs on a thread of its own that is gone once the task returns
// (the thread is detached and counted, not kept for a join), so a group
// that lives for days and starts a short task every few seconds holds the
// threads, stacks and mappings of the tasks still running only. A thread
// the system refuses (its thread or mapping limit reached) is an error
// value for the caller, never an exception.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace holvane {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a thread of its own. Fails with "start task: <cause>",
  // running nothing (`fn` and what it holds are released), when no thread
  // can be made.
  Result<void> Go(std::function<void()> fn);

  // Waits for every task started so far; what a task held is released by
  // then. Must not be called from a task of this group.
  void Wait();
  // The same for at most `timeout`; false when tasks still run.
  bool WaitFor(Duration timeout);

  // The tasks that have not returned yet.
  size_t Running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  static void finished(State& s);

  // Shared with the threads, which may still be on their way out when the
  // group goes.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace holvane
