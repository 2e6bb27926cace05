// The running request tasks: each on a thread of its own from the moment it
// starts, counted, so that the end of input can wait for all of them.
//
// A thread whose task has ended stays a while (kIdleThreadLinger) for the
// next task; a new task takes such an idle thread, or a new thread when none
// is idle. A task therefore never waits for another one to finish, and there
// is no limit on how many run at once. Reuse spares each request the start
// and end of a thread: its stack mapped and touched, then unmapped, which
// makes the kernel flush the other cores' address caches. That cost more
// than the daemon call the request makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace holvane::bridge {

// How long a thread without a task waits for the next one before it ends:
// longer than the page's 1 s and 3 s polls, so that a steady poll keeps
// finding a thread, and short enough that the threads of a burst are given
// back soon after it.
inline constexpr std::chrono::seconds kIdleThreadLinger{5};

// The stack of a thread that runs requests. A service's reply may nest as
// deep as the JSON reader admits (kMaxJsonDepth, 10000 levels), and turning
// it into the answer recurses once per level: about 0.25 KiB a level in the
// optimised build, but some 1.5 KiB in the sanitizer build, past the 8 MiB
// a thread gets by default (and a user's lower stack limit would fail the
// optimised build too). 32 MiB holds either with room; only the pages a
// request touches are ever backed by memory.
inline constexpr size_t kRequestThreadStack = 32u << 20;

class RequestTasks {
 public:
  explicit RequestTasks(std::chrono::milliseconds linger = kIdleThreadLinger);
  // Waits for the running tasks, then for the idle threads to end.
  ~RequestTasks();
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Runs `task` at once, on an idle thread or a new one; false when no
  // thread could be started (the task then does not run). Everything the
  // task holds is released before it counts as finished.
  bool start(std::function<void()> task);
  // Waits until every started task has returned.
  void waitAll();

 private:
  struct State;
  static void work(std::shared_ptr<State> s, std::function<void()> task);
  // Starts `run` on a detached thread with a stack of kRequestThreadStack;
  // false when the thread could not be made.
  static bool startThread(std::function<void()> run);

  // Shared with the threads, so that the last one to leave may still touch
  // it after this object is gone.
  std::shared_ptr<State> s_;
};

}  // namespace holvane::bridge
