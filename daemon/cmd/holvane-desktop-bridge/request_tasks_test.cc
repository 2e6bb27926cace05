// The request tasks with real threads: a task never waits behind a running
// one, a finished task's thread serves the next, the end waits for all.
#include "holvane-desktop-bridge/request_tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace holvane::bridge {
namespace {

using namespace std::chrono_literals;

// What the tasks saw, under one lock.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;  // of each task, in order of start
  bool released = false;

  void arrive() {
    std::lock_guard lk(mu);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitForArrivals(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return threads.size() >= n; });
  }
  bool waitForRelease() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return released; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(RequestTasks, RunsEachTaskAtOnceAndReusesFinishedThreads) {
  Seen seen;
  // Idle threads outlast any pause of a busy machine between the two rounds.
  RequestTasks tasks(std::chrono::minutes(10));
  std::atomic<int> finished{0};
  auto blocking = [&] {
    seen.arrive();
    if (seen.waitForRelease()) finished++;
  };
  // Three tasks that wait until released: each must start while the ones
  // before it still run.
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(tasks.start(blocking));
    ASSERT_TRUE(seen.waitForArrivals(i + 1)) << "task " << i << " waited behind a running one";
  }
  seen.release();
  tasks.waitAll();
  EXPECT_EQ(finished, 3);
  std::vector<std::thread::id> first = seen.threads;
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  EXPECT_NE(first[0], first[2]);

  // Their threads are idle now: the next tasks run on them.
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(tasks.start(blocking));
    ASSERT_TRUE(seen.waitForArrivals(4 + i));
  }
  tasks.waitAll();
  EXPECT_EQ(finished, 6);
  for (size_t i = 3; i < 6; i++) {
    EXPECT_TRUE(seen.threads[i] == first[0] || seen.threads[i] == first[1] || seen.threads[i] == first[2])
        << "task " << i << " ran on a new thread although three were idle";
  }
}

TEST(RequestTasks, WaitAllCoversTasksStartedByTasks) {
  // A chain of tasks, each starting the next before it ends, as the line
  // loop hands its reading on: waitAll returns only after the last.
  RequestTasks tasks;
  std::atomic<int> ran{0};
  std::function<void()> link = [&] {
    if (++ran < 50) {
      ASSERT_TRUE(tasks.start(link));
    }
  };
  ASSERT_TRUE(tasks.start(link));
  tasks.waitAll();
  EXPECT_EQ(ran, 50);
}

TEST(RequestTasks, ReleasesWhatATaskHoldsBeforeItCountsAsFinished) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  RequestTasks tasks;
  ASSERT_TRUE(tasks.start([held = std::move(held)] {}));
  tasks.waitAll();
  EXPECT_TRUE(watch.expired());
}

// A reply nested as deep as the reader admits is turned into the answer
// recursively: every thread that runs a task, the first one and those
// reused, has the stack for that, whatever the process's stack limit.
TEST(RequestTasks, EveryTaskRunsOnTheRequestStack) {
  RequestTasks tasks(std::chrono::minutes(10));
  std::mutex mu;
  std::vector<size_t> stacks;
  auto measure = [&] {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lk(mu);
    stacks.push_back(size);
  };
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(tasks.start(measure));
    tasks.waitAll();
  }
  ASSERT_EQ(stacks.size(), 6u);
  for (size_t size : stacks) EXPECT_GE(size, kRequestThreadStack);
}

}  // namespace
}  // namespace holvane::bridge
