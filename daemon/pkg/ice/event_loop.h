// The one GLib event loop of the process that every agent runs on: the ICE
// library's timers, socket reads and callbacks all run on its thread, and
// the agents' calls into the library (all but sending) are made there too,
// so a callback never runs on a caller's thread. Started on first use; it
// runs until the process ends. It waits through a PollSet (poll_set.h), so
// that a wake-up costs the sockets that are ready, not every agent's.
//
// Agents made on threads of another network namespace than the process's
// (tests do this) have their sockets opened while the loop thread has
// entered that namespace for the call.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace holvane::ice {

class EventLoop {
 public:
  static EventLoop& Shared();

  GMainContext* Context() const { return ctx_; }

  // Runs `fn` on the loop thread and waits for it; at once when called on
  // the loop thread. `fn` must not block.
  void Run(const std::function<void()>& fn);
  // On the loop thread only: runs `fn` with the thread inside the network
  // namespace `nsFd` (an open namespace file), then returns home; `nsFd` < 0
  // runs it at home. Fails when the namespace cannot be entered.
  Result<void> InNamespace(int nsFd, const std::function<void()>& fn);

  // The sources attached to the loop: timers, sockets, idle calls. Tests
  // compare it before and after, to see that closed agents left none.
  size_t SourceCount();

 private:
  EventLoop();
  void thread();

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int homeNs_ = -1;  // the process's own network namespace
};

// The network namespace of the calling thread, as an open file to enter it
// by, when it differs from the process's own one; -1 when it is the same.
Result<int> callerNamespace();

}  // namespace holvane::ice
