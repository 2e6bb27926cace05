/*
 * Runs the private-file helpers against a real temporary folder and checks the modes, contents and
 * error texts they leave. The fixture gives each test a folder of its own, so a count of its
 * entries sees only what that test made. One test forks to let several processes compete for the
 * same path; the others call the helpers in sequence from a single process.
 */
#include "base/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace holvane {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  // Keeps only the permission bits: a regular file's st_mode of 0100600 compares as 0600.
  static unsigned modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  testsupport::TempDir tmp_{"holvane-base"};
  // Must stay declared after tmp_, since members are initialised in order and this one reads its
  // path.
  fs::path dir_ = tmp_.Path();
};

TEST_F(PrivateFile, FolderChainIsMadeOwnerOnly) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakePrivateDirs(deep));
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  ASSERT_TRUE(MakePrivateDirs(deep));  // again: nothing to do
}

// The mode is widened to 0644 between the two writes, so the final 0600 can only come from the
// second one.
TEST_F(PrivateFile, WriteForcesTheModeOfAnExistingFile) {
  fs::path f = dir_ / "token";
  ASSERT_TRUE(WritePrivateFile(f, "first"));
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(WritePrivateFile(f, "second"));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(ReadWholeFile(f).value(), "second");
}

TEST_F(PrivateFile, ReplaceLeavesNoTemporaryBehind) {
  fs::path f = dir_ / "profile.json";
  ASSERT_TRUE(ReplacePrivateFile(f, "{}"));
  ASSERT_TRUE(ReplacePrivateFile(f, "{\"a\":1}"));
  EXPECT_EQ(ReadWholeFile(f).value(), "{\"a\":1}");
  EXPECT_EQ(modeOf(f), 0600u);
  // One entry is profile.json itself; a temporary file left by either call would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PrivateFile, ExclusiveCreateKeepsTheFirstWriter) {
  fs::path f = dir_ / "wg.key";
  EXPECT_EQ(CreatePrivateFileExclusive(f, "one").value(), true);
  EXPECT_EQ(CreatePrivateFileExclusive(f, "two").value(), false);
  EXPECT_EQ(ReadWholeFile(f).value(), "one");
}

TEST_F(PrivateFile, RacingProcessesEndWithOneWholeFile) {
  fs::path f = dir_ / "race.key";
  // At most 10, so that an index is one digit: the children compare sizes and skip exactly one
  // byte of prefix.
  constexpr int kProcs = 8;
  std::string big(64 * 1024, 'x');
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; i++) {
    pids[i] = ::fork();
    // The child reports through its exit code alone: 10 when it created the file, 11 when it found
    // one, 1 for a failure or partial content. _exit keeps it from running the destructors and
    // exit handlers it shares with the parent.
    if (pids[i] == 0) {
      std::string mine = std::to_string(i) + big;
      auto created = CreatePrivateFileExclusive(f, mine);
      auto seen = ReadWholeFile(f);
      // Whoever wins, every process reads one writer's whole content.
      bool whole = seen && seen->size() == mine.size() && seen->substr(1) == big;
      ::_exit(created && whole ? (*created ? 10 : 11) : 1);
    }
  }
  int winners = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 10 || code == 11) << code;
    // The comparison adds 1 for a creator and 0 for a loser.
    winners += code == 10;
  }
  EXPECT_EQ(winners, 1);
}

TEST_F(PrivateFile, ReadOfAMissingFileSaysWhich) {
  auto r = ReadWholeFile(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "missing").string() + ": no such file or directory");
}

// A FIFO, a socket or a device in the place of a file would block the
// reader or never end: each is refused at once, by its own path.
TEST_F(PrivateFile, ReadRefusesWhatIsNotARegularFile) {
  fs::path fifo = dir_ / "fifo";
  // Nothing holds this FIFO open for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadWholeFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + fifo.string() + ": not a regular file");
  EXPECT_TRUE(r.error().Is(kErrNotRegularFile));
  auto dev = ReadWholeFile("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().Is(kErrNotRegularFile));
  auto folder = ReadWholeFile(dir_);
  ASSERT_FALSE(folder);
  // A folder is told apart from the other refusals: its text starts with "read", not "open".
  EXPECT_EQ(folder.error().Text(), "read " + dir_.string() + ": is a directory");
  // A link to a regular file is read through.
  ASSERT_TRUE(WritePrivateFile(dir_ / "real", "x"));
  fs::create_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(ReadWholeFile(dir_ / "link").value(), "x");
}

}  // namespace
}  // namespace holvane
