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

}  // namespace
}  // namespace holvane::wireguard
