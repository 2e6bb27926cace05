#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace holvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesAPollOnItsDescriptor) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = ctx] {
    pollfd p{ctx.Fd(), POLLIN, 0};
    int n = ::poll(&p, 1, 10'000);
    woke = n == 1 && (p.revents & POLLIN);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ctx.Done());
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(kErrCanceled));
}

TEST(Context, DescriptorOfAnEndedContextIsReadableAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  pollfd p{ctx.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(Context, CancelOnExitEndsTheContextWithTheScope) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  {
    CancelOnExit cancelOnExit(cancel);
    EXPECT_FALSE(ctx.Done());
  }
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(kErrCanceled));
  CancelOnExit empty{CancelFunc()};  // a function that cancels nothing is fine too
}

TEST(Context, DeadlineEndsTheContextOnItsOwn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, DeadlinesCancelledEarlyLeaveTheTimersSound) {
  // The deadline thread waits for the earliest deadline; cancelling that one
  // meanwhile must not leave the thread holding what was freed.
  for (int i = 0; i < 50; i++) {
    auto [distant, cancelDistant] = WithTimeout(Context::Background(), 1h);
    std::this_thread::yield();
    cancelDistant();
    auto [soon, cancelSoon] = WithTimeout(Context::Background(), 1ms);
    EXPECT_TRUE(soon.WaitFor(30s));
    EXPECT_TRUE(soon.Err()->Is(kErrDeadlineExceeded));
    cancelSoon();
  }
}

TEST(Context, ParentEndsChildrenWithItsOwnError) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline());  // the earlier deadline wins
  EXPECT_TRUE(grandchild.WaitFor(5s));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, ChildEndsAloneWithoutTouchingItsParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kErrCanceled));
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, withdrawn = 0;
  DoneRegistration keep = ctx.OnDone([&] { ran++; });
  {
    DoneRegistration gone = ctx.OnDone([&] { withdrawn++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  DoneRegistration after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);  // already done: runs at once
}

// The owner of what a callback uses may free it once the registration is
// gone: releasing waits for a callback that is running elsewhere.
TEST(Context, ReleasingWaitsForTheCallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Release();
  EXPECT_TRUE(finished) << "released while its callback still ran";
  canceller.join();
}

// From inside its own callback, on the thread that ends the context or on
// another, a registration goes at once; so does a child's, whose callbacks
// run inside its parent's.
TEST(Context, ACallbackMayReleaseItsOwnRegistration) {
  for (bool elsewhere : {false, true}) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    std::atomic<int> ran{0};
    DoneRegistration own, parentOwn;
    own = child.OnDone([&] {
      own.Release();
      parentOwn.Release();
      ran++;
    });
    parentOwn = parent.OnDone([&] { ran++; });
    if (elsewhere) {
      std::thread([cancel = cancelParent] { cancel(); }).join();
    } else {
      cancelParent();
    }
    EXPECT_EQ(ran.load(), 1) << "elsewhere=" << elsewhere << ": the parent's own callback was dropped in time";
  }
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(Context::Background(), 10s);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, WaitsForAWakeupWithinAWindow) {
  FakeClock clock;
  std::thread sleeper([&] { clock.Sleep(Context::Background(), 10s); });
  EXPECT_FALSE(clock.WaitForWakeupWithin(5s, 50ms));
  EXPECT_TRUE(clock.WaitForWakeupWithin(10s));
  clock.Advance(10s);
  sleeper.join();
}

TEST(FakeClock, CancelEndsASleep) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool slept = true;
  std::thread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
}

TEST(Ticker, SlowReaderMissesTicksInsteadOfBursting) {
  FakeClock clock;
  Ticker ticker(clock, 5s);
  TimePoint start = clock.Now();
  clock.Advance(17s);  // ticks at 5, 10 and 15 are due; only one is delivered
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  std::atomic<bool> ticked{false};
  std::thread reader([&] { ticked = ticker.Wait(Context::Background()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(ticked);
  clock.Advance(3s);  // the next tick is at 20 s
  reader.join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(clock.Now() - start, 20s);
}

TEST(Ticker, PollTakesADueTickWithoutWaiting) {
  FakeClock clock;
  Ticker ticker(clock, 5s);
  EXPECT_FALSE(ticker.Poll());
  clock.Advance(11s);  // ticks at 5 and 10 are due: one is taken
  EXPECT_TRUE(ticker.Poll());
  EXPECT_FALSE(ticker.Poll());
  clock.Advance(4s);  // the next at 15 s, as Wait would have it
  EXPECT_TRUE(ticker.Poll());
}

// A fake clock that moves once, as the ticker first reads it or first
// sleeps, whichever comes first: the moment a loaded machine can give a
// test that advances the clock while the loop is on its way to wait.
class MovedOnTheWayToSleep : public FakeClock {
 public:
  explicit MovedOnTheWayToSleep(Duration move) : move_(move) {}
  TimePoint Now() override {
    TimePoint now = FakeClock::Now();
    moveOnce();
    return now;
  }
  bool SleepUntil(const Context& ctx, TimePoint t) override {
    moveOnce();
    return FakeClock::SleepUntil(ctx, t);
  }

 private:
  void moveOnce() {
    if (!moved_.exchange(true)) Advance(move_);
  }

  Duration move_;
  std::atomic<bool> moved_{false};
};

TEST(Ticker, ATickPassedWhileGoingToSleepIsNotLost) {
  MovedOnTheWayToSleep clock(6s);
  Ticker ticker(clock, 5s, FakeClock().Now() + 5s);  // every fake clock starts at one time
  // The tick at 5 s is behind the clock once the wait begins: it is due,
  // not 5 s after the clock moved.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(ticker.Wait(ctx)) << "the wait outlived the tick it was for";
}

}  // namespace
}  // namespace holvane
