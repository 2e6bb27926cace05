#include "base/work_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace holvane {
namespace {

// A burst of work runs on at most the queue's workers and all of it is
// done; past the bound it is refused and counted.
TEST(WorkQueueTest, ABurstRunsOnAFewWorkersAndWhatIsPastTheBoundIsRefused) {
  auto tasks = std::make_shared<TaskGroup>();
  auto queue = WorkQueue::Make(tasks, 3, 100);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  auto piece = [&] {
    int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    --running;
    ++done;
  };
  // Held until all are queued: 3 run, then 100 fill the queue.
  int accepted = 0;
  for (int i = 0; i < 3; i++) accepted += queue->Submit(piece);
  while (running.load() < 3) std::this_thread::yield();
  for (int i = 0; i < 107; i++) accepted += queue->Submit(piece);
  EXPECT_EQ(accepted, 103);
  EXPECT_EQ(queue->TakeRefused(), 7u);
  EXPECT_EQ(queue->TakeRefused(), 0u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  tasks->Wait();
  EXPECT_EQ(done.load(), 103);
  EXPECT_LE(most.load(), 3);

  // Idle again, it starts a worker for new work.
  ASSERT_TRUE(queue->Submit([&] { ++done; }));
  tasks->Wait();
  EXPECT_EQ(done.load(), 104);
}

// With no worker running and none to be had (the system refuses the
// thread, as at its thread limit), the work is refused and counted, not
// left waiting; a later piece starts a worker again.
TEST(WorkQueueTest, WorkNoThreadCanTakeIsRefused) {
  auto tasks = std::make_shared<TaskGroup>();
  auto queue = WorkQueue::Make(tasks, 2, 10);
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto held = std::make_shared<int>(1);
  const bool queued = queue->Submit([held] {});
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  EXPECT_FALSE(queued);
  EXPECT_EQ(held.use_count(), 1) << "the refused work is released";
  EXPECT_EQ(queue->TakeRefused(), 1u);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(queue->Submit([&] { ran = true; }));
  tasks->Wait();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace holvane
