/*
 * Runs real system programs through RunCommand and compares the captured streams, or the exact
 * error text, with what each must produce.
 */
#include "base/command.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

TEST(RunCommand, ReadsOutputAndFeedsInput) {
  auto r = RunCommand("/bin/sh", {"-c", "cat; echo done >&2"}, "hello\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "done\n");
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream carries more than a default Linux pipe holds (65536 bytes), so the child blocks on
  // standard output, before writing any standard error, unless the parent keeps reading.
  auto r = RunCommand("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  // A shell would run id and expand the star; echo just joins its three arguments with spaces.
  auto r = RunCommand("/bin/echo", {"$(id)", ";", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) ; *\n");
}

TEST(RunCommand, FailuresSayWhy) {
  auto missing = RunCommand("/nonexistent/prog", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "start /nonexistent/prog: no such file or directory");
  auto failing = RunCommand("/bin/sh", {"-c", "echo bad thing >&2; exit 3"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "/bin/sh: exit status 3: bad thing");
}

}  // namespace
}  // namespace holvane
