#include "wireguard/timers.h"

namespace holvane::wireguard {

struct Timer::State {
  std::function<void()> fn;
  bool pending = false;
  bool dead = false;
  TimePoint deadline{};
  bool queued = false;  // an entry for the current generation is in the heap
  uint64_t gen = 0;
};

Timer::Timer(TimerService& svc, std::function<void()> fn) : svc_(svc), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

Timer::~Timer() {
  std::lock_guard lk(svc_.mu_);
  state_->pending = false;
  state_->dead = true;
}

void Timer::Mod(Duration d) {
  TimePoint deadline = svc_.clock_.Now() + d;
  std::lock_guard lk(svc_.mu_);
  State& s = *state_;
  if (s.dead) return;
  bool needQueue = !s.queued || deadline < s.deadline;
  s.pending = true;
  s.deadline = deadline;
  if (needQueue) svc_.queueLocked(state_);
}

void Timer::Del() {
  std::lock_guard lk(svc_.mu_);
  state_->pending = false;
}

bool Timer::IsPending() const {
  std::lock_guard lk(svc_.mu_);
  return state_->pending;
}

TimerService::TimerService(Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() { Stop(); }

void TimerService::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    wake_();
  }
  if (thread_.joinable()) thread_.join();
}

void TimerService::queueLocked(const std::shared_ptr<Timer::State>& t) {
  t->queued = true;
  ++t->gen;
  heap_.push(Entry{t->deadline, t->gen, t});
  if (!sleepUntil_ || t->deadline < *sleepUntil_) wake_();
}

void TimerService::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    TimePoint now = clock_.Now();
    if (!heap_.empty() && heap_.top().at <= now) {
      Entry e = heap_.top();
      heap_.pop();
      Timer::State& t = *e.timer;
      if (e.gen != t.gen) continue;  // superseded by an earlier deadline
      t.queued = false;
      if (!t.pending || t.dead) continue;
      if (t.deadline > now) {
        queueLocked(e.timer);  // moved later since it was queued
        continue;
      }
      t.pending = false;
      auto fn = t.fn;
      lk.unlock();
      fn();
      lk.lock();
      continue;
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    wake_ = cancel;
    Duration d = heap_.empty() ? Duration(std::chrono::hours(24)) : heap_.top().at - now;
    sleepUntil_ = now + d;
    lk.unlock();
    clock_.Sleep(ctx, d);
    lk.lock();
    sleepUntil_.reset();
    wake_ = CancelFunc();
  }
}

}  // namespace holvane::wireguard
