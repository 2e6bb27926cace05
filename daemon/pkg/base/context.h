// Cancellation contexts.
//
// A Context tells long-running work when to stop: it becomes done when its
// cancel function is called, when its deadline passes, or when its parent
// becomes done. Work that blocks in the kernel waits on Fd() in poll()
// beside its own descriptor, because closing a socket from another thread
// does not wake a blocked recv() or accept() on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace holvane {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The texts are the customary ones, so wrapped causes read naturally.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed (or when Release() is
// called), waiting for it if it is running (see Context::OnDone).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never done, no deadline.
  static Context Background();

  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // A descriptor that becomes readable (POLLIN) when the context is done.
  // It lives as long as the context; never read from it or close it.
  int Fd() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs `fn` once when the context becomes done, on the thread that ends
  // it (at once, on this thread, when it is done already). `fn` must not
  // block. Destroying the registration drops a callback that has not begun,
  // and waits for one running on another thread to return, so what it uses
  // may go right after; destroyed from inside the callback, it does not
  // wait. So the registration must not be destroyed while holding a lock
  // that the callback takes.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  static std::pair<Context, class CancelFunc> Derive(const Context& parent, std::optional<TimePoint> deadline);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Ends its context with kErrCanceled. Calling it again does nothing.
// Destroying it does not cancel: call it when the work is over.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Calls a cancel function when the scope ends, on every return path: the
// usual way to end a context derived for one call.
//   auto [ctx, cancel] = WithTimeout(parent, kTimeout);
//   CancelOnExit cancelOnExit(cancel);
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace holvane
