#include "base/clock.h"

namespace holvane {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

// A fixed, recognisable starting point keeps test output stable.
FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1000))), wallNow_(WallTime(std::chrono::seconds(1'800'000'000))) {}

TimePoint FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  return wallNow_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }

bool FakeClock::SleepUntil(const Context& ctx, TimePoint wake) {
  // Registered before taking the lock: a context that is done already runs
  // the callback at once, on this thread.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (now_ >= wake) return !ctx.Done();
  ++sleepers_;
  auto wakeup = wakeups_.insert(wake);
  cv_.notify_all();
  bool ended = false;
  while (now_ < wake) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    cv_.wait(lk);
  }
  --sleepers_;
  wakeups_.erase(wakeup);
  lk.unlock();
  reg.Release();
  return !ended;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  wallNow_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForWakeupWithin(Duration within, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !wakeups_.empty() && *wakeups_.begin() <= now_ + within; });
}

bool FakeClock::WaitForIdle(int n, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n && (wakeups_.empty() || *wakeups_.begin() > now_); });
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.Now() + period) {}

Ticker::Ticker(Clock& clock, Duration period, TimePoint first) : clock_(clock), period_(period), next_(first) {}

bool Ticker::Wait(const Context& ctx) {
  // Until the tick itself, not for the time to it: a clock that moves
  // between reading it and sleeping would otherwise put the wake-up past
  // the tick.
  if (!clock_.SleepUntil(ctx, next_)) return false;
  if (ctx.Done()) return false;
  const TimePoint now = clock_.Now();
  while (next_ <= now) next_ += period_;
  return true;
}

bool Ticker::Poll() {
  const TimePoint now = clock_.Now();
  if (now < next_) return false;
  while (next_ <= now) next_ += period_;
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_.Now() + period;
}

}  // namespace holvane
