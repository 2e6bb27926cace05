#include "ice/event_loop.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sys_error.h"
#include "ice/poll_set.h"

namespace holvane::ice {

namespace {

constexpr const char* kProcessNs = "/proc/self/ns/net";
constexpr const char* kThreadNs = "/proc/thread-self/ns/net";

Result<ino_t> inodeOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return Fail(SysError("stat", path, errno));
  return st.st_ino;
}

Result<void> enter(int fd) {
  if (::setns(fd, CLONE_NEWNET) != 0) return Fail(SysError("enter network namespace", "", errno));
  return Ok();
}

// GLib hands a call to the loop thread under a lock of its own that thread
// sanitizers cannot see. This counter makes the hand-off explicit: what a
// caller wrote before Run happens before its call runs.
std::atomic<uint64_t> handoffs{0};

struct Call {
  const std::function<void()>* fn = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean runCall(gpointer data) {
  (void)handoffs.load(std::memory_order_acquire);
  auto* call = static_cast<Call*>(data);
  (*call->fn)();
  std::lock_guard lk(call->mu);
  call->done = true;
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

EventLoop& EventLoop::Shared() {
  static EventLoop* loop = new EventLoop();  // never destroyed: agents use it until exit
  return *loop;
}

EventLoop::EventLoop() {
  ctx_ = g_main_context_new();
  g_main_context_set_poll_func(ctx_, PollSetPoll);
  loop_ = g_main_loop_new(ctx_, FALSE);
  homeNs_ = ::open(kProcessNs, O_RDONLY | O_CLOEXEC);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::thread([&] {
    {
      // Notified under the lock: the waiter, and with it mu and cv, may be
      // gone as soon as the lock is free.
      std::lock_guard lk(mu);
      thread();
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(loop_);
  }).detach();
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return started; });
}

void EventLoop::thread() {
  // The thread was started by whoever first made an agent, perhaps inside a
  // test's namespace that goes away later: it lives at the process's home.
  auto here = inodeOf(kThreadNs), home = inodeOf(kProcessNs);
  if (here && home && *here != *home && homeNs_ >= 0) (void)enter(homeNs_);
  g_main_context_push_thread_default(ctx_);
}

void EventLoop::Run(const std::function<void()>& fn) {
  if (g_main_context_is_owner(ctx_)) {
    fn();
    return;
  }
  Call call;
  call.fn = &fn;
  handoffs.fetch_add(1, std::memory_order_release);
  g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, runCall, &call, nullptr);
  std::unique_lock lk(call.mu);
  call.cv.wait(lk, [&] { return call.done; });
}

Result<void> EventLoop::InNamespace(int nsFd, const std::function<void()>& fn) {
  if (nsFd < 0) {
    fn();
    return Ok();
  }
  if (auto r = enter(nsFd); !r) return r;
  fn();
  return enter(homeNs_);
}

size_t EventLoop::SourceCount() {
  size_t n = 0;
  Run([&] {
    // Source ids are given out in increasing order per context, so every
    // live one lies below the id of a source made now.
    GSource* probe = g_idle_source_new();
    guint last = g_source_attach(probe, ctx_);
    g_source_destroy(probe);
    g_source_unref(probe);
    for (guint id = 1; id < last; id++) {
      if (g_main_context_find_source_by_id(ctx_, id) != nullptr) n++;
    }
  });
  return n;
}

Result<int> callerNamespace() {
  auto here = inodeOf(kThreadNs);
  if (!here) return Fail(here.error());
  auto home = inodeOf(kProcessNs);
  if (!home) return Fail(home.error());
  if (*here == *home) return -1;
  int fd = ::open(kThreadNs, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", kThreadNs, errno));
  return fd;
}

}  // namespace holvane::ice
