// The timer thread's promise to its timers' owners: once a timer is
// cancelled or destroyed, its expiry is not running and will not run, so
// what the expiry uses may go; and an expiry may cancel or destroy its own
// timer without waiting for itself.
#include "wireguard/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace holvane::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(Timer, CancelAndDestroyWaitForTheExpiryUnderWay) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    TimerService svc(RealClock());
    std::atomic<bool> entered{false}, finished{false};
    auto t = std::make_unique<Timer>(svc, [&] {
      entered = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    t->Mod(0ms);
    while (!entered) std::this_thread::yield();
    if (destroy) {
      t.reset();
    } else {
      t->Cancel();
    }
    EXPECT_TRUE(finished) << "returned while the expiry still ran";
  }
}

TEST(Timer, AnExpiryMayCancelAndDestroyItsOwnTimer) {
  TimerService svc(RealClock());
  std::atomic<int> ran{0};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(svc, [&] {
    t->Cancel();
    t.reset();
    ran++;
  });
  t->Mod(0ms);
  for (int i = 0; i < 3000 && ran.load() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
}

// A fake clock that moves on by a step as a thread next starts to sleep on
// it, as the time does for a thread taken off its core between reading the
// time and starting its sleep.
class ClockThatMovesAsASleepStarts : public Clock {
 public:
  TimePoint Now() override { return fake.Now(); }
  WallTime WallNow() override { return fake.WallNow(); }
  bool Sleep(const Context& ctx, Duration d) override {
    move();
    return fake.Sleep(ctx, d);
  }
  bool SleepUntil(const Context& ctx, TimePoint t) override {
    move();
    return fake.SleepUntil(ctx, t);
  }
  void MoveAtNextSleep(Duration step) { step_.store(step); }

  FakeClock fake;

 private:
  void move() {
    if (Duration step = step_.exchange(Duration::zero()); step > Duration::zero()) fake.Advance(step);
  }
  std::atomic<Duration> step_{Duration::zero()};
};

// A timer whose deadline the clock reached as the thread went to sleep for
// it fires then, not one period of the timer later.
TEST(Timer, FiresWhenTheClockReachedItsDeadlineAsTheThreadWentToSleep) {
  ClockThatMovesAsASleepStarts clock;
  TimerService svc(clock);
  std::atomic<int> ran{0};
  Timer t(svc, [&] { ran++; });
  // The thread sleeps with nothing due, so the step is taken by the sleep
  // for the timer below.
  ASSERT_TRUE(clock.fake.WaitForSleepers(1));
  clock.MoveAtNextSleep(10s);
  t.Mod(10s);
  for (int i = 0; i < 3000 && ran.load() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
  t.Cancel();
}

}  // namespace
}  // namespace holvane::wireguard
