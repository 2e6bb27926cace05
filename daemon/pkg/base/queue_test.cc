#include "base/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace holvane {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FullQueueRefusesWithoutBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Pop(Context::Background()), 4);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(Context::Background()), 7);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAWaitingConsumer) {
  BoundedQueue<int> q(4);
  std::optional<int> got = 1;
  std::thread consumer([&] { got = q.Pop(Context::Background()); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueue, CancelWakesAWaitingConsumer) {
  BoundedQueue<int> q(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<int> got = 1;
  std::thread consumer([&, ctx = ctx] { got = q.Pop(ctx); });
  std::this_thread::sleep_for(20ms);
  cancel();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.Closed());
}

TEST(BoundedQueue, DeadlineEndsTheWait) {
  BoundedQueue<int> q(4);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopUntil(Context::Background(), start + 30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(BoundedQueue, ItemArrivingDuringTheWaitIsDelivered) {
  BoundedQueue<std::string> q(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPush("datagram");
  });
  EXPECT_EQ(q.PopUntil(Context::Background(), std::chrono::steady_clock::now() + 10s), "datagram");
  producer.join();
}

// A consumer whose wait ends (here at its deadline) while another thread is
// ending its context may return, and its owner free the queue, before that
// thread has come to the queue's wake-up callback: the callback must then
// never run. A slow first callback holds the ending thread back meanwhile.
TEST(BoundedQueue, AQueueFreedAsItsContextEndsIsNoLongerTouched) {
  auto q = std::make_unique<BoundedQueue<int>>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration slow = ctx.OnDone([] { std::this_thread::sleep_for(200ms); });
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(q->PopUntil(ctx, std::chrono::steady_clock::now() + 100ms), std::nullopt);
  q.reset();
  canceller.join();
}

}  // namespace
}  // namespace holvane
