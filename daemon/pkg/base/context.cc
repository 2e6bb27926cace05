#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace holvane {

const Error kErrCanceled = Error::Named("context canceled");
const Error kErrDeadlineExceeded = Error::Named("context deadline exceeded");

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool neverDone = false;  // the background context
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  int fd = -1;  // eventfd, made on first use
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback that Finish is running, and the thread running it: its
  // registration, released elsewhere, waits on `ranCv` until it returns.
  uint64_t runningId = 0;
  std::thread::id runner;
  std::condition_variable ranCv;

  std::shared_ptr<ContextState> parent;  // keeps the chain alive
  DoneRegistration parentReg;
  uint64_t timerId = 0;

  ~ContextState() {
    if (fd >= 0) ::close(fd);
  }

  void Finish(const Error& e);
};

namespace {

// One thread for every context deadline in the process. It holds only weak
// references, so a context that nobody holds any more simply drops out.
class DeadlineTimers {
 public:
  static DeadlineTimers& Instance() {
    static DeadlineTimers* timers = new DeadlineTimers();  // never destroyed: used until exit
    return *timers;
  }

  uint64_t Schedule(TimePoint when, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    uint64_t id = nextId_++;
    auto it = byTime_.emplace(when, Entry{id, std::move(s)});
    byId_[id] = it;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    byTime_.erase(it->second);
    byId_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<ContextState> state;
  };

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A copy: the entry may be cancelled, and freed, while this waits.
        TimePoint when = first->first;
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second.state;
      byId_.erase(first->second.id);
      byTime_.erase(first);
      lk.unlock();
      if (auto s = weak.lock()) s->Finish(kErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t nextId_ = 1;
  std::multimap<TimePoint, Entry> byTime_;
  std::map<uint64_t, std::multimap<TimePoint, Entry>::iterator> byId_;
};

}  // namespace

void ContextState::Finish(const Error& e) {
  DoneRegistration reg;
  uint64_t timer = 0;
  std::unique_lock lk(mu);
  if (done) return;
  done = true;
  err = e;
  if (fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  reg = std::move(parentReg);
  timer = timerId;
  timerId = 0;
  cv.notify_all();
  // One at a time, each taken out under the lock: a registration released
  // meanwhile drops a callback not yet begun, and waits for the one running.
  runner = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    runningId = first->first;
    std::function<void()> fn = std::move(first->second);
    callbacks.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before its registration hears it is over
    lk.lock();
    runningId = 0;
    ranCv.notify_all();
  }
  runner = {};
  lk.unlock();
  reg.Release();
  if (timer != 0) DeadlineTimers::Instance().Cancel(timer);
}

}  // namespace detail

using detail::ContextState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Release() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) {
    std::unique_lock lk(s->mu);
    s->callbacks.erase(id_);
    // Running on another thread: whatever it uses must outlive it. On the
    // thread running it (released from inside it) it simply goes on.
    s->ranCv.wait(lk, [&] { return s->runningId != id_ || s->runner == std::this_thread::get_id(); });
  }
  id_ = 0;
  s_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = [] {
    auto s = std::make_shared<ContextState>();
    s->neverDone = true;
    return s;
  }();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

int Context::Fd() const {
  std::lock_guard lk(s_->mu);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->fd >= 0 && s_->done) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s_->fd, &one, sizeof one);
    }
  }
  return s_->fd;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->neverDone) return {};
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(s_, id);
    }
  }
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (s_) s_->Finish(kErrCanceled);
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent, std::optional<TimePoint> deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->deadline = deadline;
  ContextState* parentRaw = parent.s_.get();
  std::weak_ptr<ContextState> weak = s;
  // The callback lives in the parent and runs only while the parent exists,
  // so the raw parent pointer is valid whenever it runs.
  DoneRegistration reg = parent.OnDone([weak, parentRaw] {
    auto child = weak.lock();
    if (!child) return;
    std::optional<Error> e;
    {
      std::lock_guard lk(parentRaw->mu);
      e = parentRaw->err;
    }
    child->Finish(e.value_or(kErrCanceled));
  });
  uint64_t timer = deadline ? detail::DeadlineTimers::Instance().Schedule(*deadline, s) : 0;
  bool ended;
  {
    std::lock_guard lk(s->mu);
    ended = s->done;  // the parent or the deadline ended it during set-up
    if (!ended) {
      s->parentReg = std::move(reg);
      s->timerId = timer;
    }
  }
  if (ended && timer != 0) detail::DeadlineTimers::Instance().Cancel(timer);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::Derive(parent, parent.Deadline()); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  return Context::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace holvane
