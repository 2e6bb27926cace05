#include "base/task_group.h"

#include <system_error>
#include <thread>

#include "base/sys_error.h"

namespace holvane {

Result<void> TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    state_->running++;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      fn();
      // What the task holds goes before Wait can return.
      fn = nullptr;
      finished(*state);
    }).detach();
  } catch (const std::system_error& e) {
    finished(*state_);
    return Fail(SysError("start task", "", e.code().value()));
  }
  return Ok();
}

void TaskGroup::finished(State& s) {
  std::lock_guard lk(s.mu);
  s.running--;
  // Under the lock: a waiter that returns may drop the group at once, and
  // the thread touches nothing of it after this.
  s.cv.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->running == 0; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->running == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

}  // namespace holvane
