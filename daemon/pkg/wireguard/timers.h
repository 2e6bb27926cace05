// One thread that runs the timers of every peer of a device.
//
// Timers are re-armed on nearly every packet, so re-arming must be cheap:
// moving a deadline later only stores it; the queued wake-up finds the new
// deadline when it comes due and queues itself again. Only a deadline
// earlier than any queued one adds an entry (and wakes the thread when it is
// the earliest). Time comes from a Clock, so tests drive it with a FakeClock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace holvane::wireguard {

class TimerService;

class Timer {
 public:
  // `fn` runs on the timer thread when the timer expires (and may destroy
  // the timer). Destroying the timer waits for an expiry under way (see
  // Cancel), so what `fn` uses may go right after.
  Timer(TimerService& svc, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to expire `d` from now, replacing any earlier deadline.
  void Mod(Duration d);
  // Disarms it; an expiry already under way still runs.
  void Del();
  // Disarms it and waits for an expiry under way to return, unless called
  // on the timer thread (from within an expiry, whose own thread cannot
  // wait for it). So it must not be called holding a lock that an expiry
  // of this timer takes.
  void Cancel();
  bool IsPending() const;

 private:
  friend class TimerService;
  struct State;
  TimerService& svc_;
  std::shared_ptr<State> state_;
};

class TimerService {
 public:
  explicit TimerService(Clock& clock);
  ~TimerService();
  Clock& clock() { return clock_; }
  // Stops the thread; timers do not fire afterwards.
  void Stop();

 private:
  friend class Timer;
  struct Entry {
    TimePoint at;
    uint64_t gen;
    std::shared_ptr<Timer::State> timer;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  void run();
  void queueLocked(const std::shared_ptr<Timer::State>& t);
  // Until `t` is not the expiry under way, unless on the timer thread.
  void waitNotRunningLocked(std::unique_lock<std::mutex>& lk, const Timer::State& t);

  Clock& clock_;
  std::mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  bool stopping_ = false;
  // The timer whose expiry runs now (its function called without mu_), and
  // the wait for it to return.
  const Timer::State* running_ = nullptr;
  std::condition_variable ranCv_;
  // The running sleep, its end, and how to cut it short.
  std::optional<TimePoint> sleepUntil_;
  CancelFunc wake_;
  std::thread thread_;
};

}  // namespace holvane::wireguard
