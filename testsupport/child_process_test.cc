// A child's standard output reads the same whichever thread reads it: the
// object's reader, or the test's thread as it waits for lines.
#include "testsupport/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testsupport/programs.h"

namespace holvane::testsupport {
namespace {

using std::chrono::milliseconds;

class ChildOutput : public ::testing::TestWithParam<StdoutReader> {};

TEST_P(ChildOutput, LinesArriveAsWrittenUntilTheProgramEnds) {
  ChildProcess cat(kCatProgram, {}, {}, Stdin::kPipe, GetParam());
  ASSERT_TRUE(cat.Started());

  ASSERT_TRUE(cat.Write("one\ntwo\n"));
  ASSERT_TRUE(cat.WaitForLines(2));
  EXPECT_EQ(cat.StdoutLines(), (std::vector<std::string>{"one", "two"}));

  // A line without its line feed is not a line yet; the wait runs out while
  // the program still runs.
  ASSERT_TRUE(cat.Write("thr"));
  EXPECT_FALSE(cat.WaitForLines(3, milliseconds(200)));
  EXPECT_EQ(cat.StdoutLineCount(), 2u);

  ASSERT_TRUE(cat.Write("ee\n"));
  ASSERT_TRUE(cat.WaitForLines(3));
  EXPECT_EQ(cat.StdoutLineCount(), 3u);

  // Once the program has ended, a wait for more lines ends at once.
  cat.CloseStdin();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cat.WaitForLines(4, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(cat.Wait(), 0);
  EXPECT_EQ(cat.Stdout(), "one\ntwo\nthree\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, ChildOutput, ::testing::Values(StdoutReader::kThread, StdoutReader::kWaiter),
                         [](const auto& info) { return info.param == StdoutReader::kThread ? "Thread" : "Waiter"; });

}  // namespace
}  // namespace holvane::testsupport
