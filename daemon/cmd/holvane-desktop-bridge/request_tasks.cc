#include "holvane-desktop-bridge/request_tasks.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace holvane::bridge {

// Tasks are handed to idle threads through `handed`, and only while more
// threads are idle than tasks wait there, so every handed task has a thread
// that takes it at once.
struct RequestTasks::State {
  std::mutex mu;
  std::condition_variable wake;  // an idle thread: a task was handed, or closing
  std::condition_variable done;  // running reached 0
  std::condition_variable gone;  // threads reached 0
  std::deque<std::function<void()>> handed;
  size_t running = 0;  // started tasks that have not finished
  size_t threads = 0;  // threads alive, busy or idle
  size_t idle = 0;     // threads waiting for a task
  bool closing = false;
  std::chrono::milliseconds linger;  // how long an idle thread waits for a task
};

RequestTasks::RequestTasks(std::chrono::milliseconds linger) : s_(std::make_shared<State>()) { s_->linger = linger; }

RequestTasks::~RequestTasks() {
  waitAll();
  std::unique_lock lk(s_->mu);
  s_->closing = true;
  s_->wake.notify_all();
  s_->gone.wait(lk, [&] { return s_->threads == 0; });
}

bool RequestTasks::start(std::function<void()> task) {
  {
    std::unique_lock lk(s_->mu);
    s_->running++;
    if (s_->idle > s_->handed.size()) {
      s_->handed.push_back(std::move(task));
      // Woken after the unlock, the thread need not wait for the lock.
      lk.unlock();
      s_->wake.notify_one();
      return true;
    }
    s_->threads++;
  }
  if (startThread([s = s_, task = std::move(task)]() mutable { work(std::move(s), std::move(task)); })) return true;
  std::lock_guard lk(s_->mu);
  s_->threads--;
  if (--s_->running == 0) s_->done.notify_all();
  if (s_->threads == 0) s_->gone.notify_all();
  return false;
}

bool RequestTasks::startThread(std::function<void()> run) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kRequestThreadStack);
  auto owned = std::make_unique<std::function<void()>>(std::move(run));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the thread's now
  return true;
}

void RequestTasks::work(std::shared_ptr<State> s, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // everything the task holds goes before it counts as finished
    std::unique_lock lk(s->mu);
    if (--s->running == 0) s->done.notify_all();
    s->idle++;
    s->wake.wait_for(lk, s->linger, [&] { return !s->handed.empty() || s->closing; });
    s->idle--;
    if (s->handed.empty()) {  // lingered long enough, or closing
      if (--s->threads == 0) s->gone.notify_all();
      return;
    }
    task = std::move(s->handed.front());
    s->handed.pop_front();
  }
}

void RequestTasks::waitAll() {
  std::unique_lock lk(s_->mu);
  s_->done.wait(lk, [&] { return s_->running == 0; });
}

}  // namespace holvane::bridge
