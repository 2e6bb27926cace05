// Time, injectable.
//
// Code with time rules (a 10 s grace, a 70 s staleness, a 600 s renewal
// margin) reads time and sleeps through a Clock, so tests can drive those
// rules with a FakeClock instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.h"

namespace holvane {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for timestamps shown to people or sent to servers.
  virtual WallTime WallNow() = 0;
  // Waits `d`, or less when `ctx` becomes done. False when `ctx` ended the wait.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
  // Waits until `t`, or less when `ctx` becomes done: unlike Sleep(t - Now()),
  // a clock that moves between the two calls cannot push the wake-up past `t`.
  virtual bool SleepUntil(const Context& ctx, TimePoint t) { return Sleep(ctx, t - Now()); }
};

// The system's clocks. One instance for the process.
Clock& RealClock();

// A clock that moves only when told to. Sleepers wake when Advance() takes
// the time past their wake-up point.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() override;
  WallTime WallNow() override;
  bool Sleep(const Context& ctx, Duration d) override;
  bool SleepUntil(const Context& ctx, TimePoint t) override;

  void Advance(Duration d);
  // Waits (in real time, up to `timeout`) until at least `n` threads sleep on
  // this clock; true when they do. Lets a test advance only once a loop waits.
  bool WaitForSleepers(int n, Duration timeout = std::chrono::seconds(10));
  // Waits (in real time, up to `timeout`) until some thread sleeps on this
  // clock with a wake-up point no later than Now() + `within`: lets a test
  // advance only once a timer it expects has been set.
  bool WaitForWakeupWithin(Duration within, Duration timeout = std::chrono::seconds(10));
  // Waits (in real time, up to `timeout`) until at least `n` threads sleep
  // on this clock and none of them is due: every loop that the last
  // Advance woke has done its work and sleeps again.
  bool WaitForIdle(int n, Duration timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  WallTime wallNow_;
  int sleepers_ = 0;
  std::multiset<TimePoint> wakeups_;
};

// Fires every `period` from its creation, like a metronome: a slow reader
// misses ticks rather than getting a burst of them.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Fires first at `first`, then every `period` from there.
  Ticker(Clock& clock, Duration period, TimePoint first);
  // Waits for the next tick; false when `ctx` ended the wait.
  bool Wait(const Context& ctx);
  // Takes a tick that is due now, without waiting: true when there was
  // one. For a loop woken by something else, so that a stream of wake-ups
  // never starves its ticks.
  bool Poll();
  // Starts the period afresh from now.
  void Reset(Duration period);

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace holvane
