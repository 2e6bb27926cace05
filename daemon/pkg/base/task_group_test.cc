// Tasks on threads of their own: a group that starts many short tasks holds
// no more than those still running, a thread the system refuses is an
// error value, and waiting waits for what the tasks hold to be released.
#include "base/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sys_error.h"
#include "testsupport/proc_figures.h"

namespace holvane {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadProcFigures;

// Threads that have returned leave the process a moment later; polls until
// the count is at most `want` (false after a generous 20 s).
bool threadsSettleAt(int want) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (ReadProcFigures().threads <= want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(TaskGroup, AThousandShortTasksLeaveThreadsAndMappingsWhereTheyWere) {
  TaskGroup group;
  // One task first: the process's first threads map what they share (the
  // allocator's arenas, the sanitizer's thread records).
  ASSERT_TRUE(group.Go([] {}));
  group.Wait();
  auto before = ReadProcFigures();
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(group.Go([&] { ran++; }));
    // A few at a time, as reports are sent; the group itself is waited
    // for only at its end, as a connection's at disconnect.
    while (i % 4 == 3 && ran.load() <= i) std::this_thread::sleep_for(100us);
  }
  group.Wait();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_EQ(group.Running(), 0u);
  ASSERT_TRUE(threadsSettleAt(before.threads));
  // A thread kept until the group's end keeps its stack (8 MiB) mapped:
  // 1000 of them would add gigabytes. Stacks the C library keeps for
  // reuse are far below that.
  EXPECT_LT(ReadProcFigures().vmSizeMiB - before.vmSizeMiB, 64) << "VmSize before " << before.vmSizeMiB << " MiB";
}

TEST(TaskGroup, WaitEndsWhenTheTasksAndWhatTheyHeldAreGone) {
  TaskGroup group;
  auto held = std::make_shared<int>(1);
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.Go([held, &release] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_FALSE(group.WaitFor(20ms));
  release = true;
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(held.use_count(), 1);
}

// The system's refusal, as at its thread or mapping limit: here every new
// thread asks for a stack that cannot be mapped.
TEST(TaskGroup, AThreadTheSystemRefusesIsAnError) {
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  TaskGroup group;
  auto held = std::make_shared<int>(1);
  bool ran = false;
  auto started = group.Go([held, &ran] { ran = true; });
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("start task: ")) << started.error().Text();
  EXPECT_NE(ErrnoOf(started.error()), 0);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(held.use_count(), 1);
  group.Wait();
  EXPECT_FALSE(ran);
  // The next thread is made again.
  EXPECT_TRUE(group.Go([&ran] { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace holvane
