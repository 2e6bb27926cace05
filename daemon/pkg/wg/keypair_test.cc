/*
 * Checks key generation, derivation and the key file's whole life: creation, reloading, refusal of
 * bad content and races between processes. The file tests work in a temporary folder of their own
 * and compare exact error texts. Two of them fork, and the children report through pipes, because
 * a failed expectation inside a child would not reach the parent's results.
 */
#include "wg/keypair.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/private_file.h"
#include "testsupport/temp_dir.h"

namespace holvane::wg {
namespace {

namespace fs = std::filesystem;

class KeyFile : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed before the function returns. Opening it
  // truncates the file, which lets a test reuse one path.
  void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static unsigned modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  testsupport::TempDir tmp_{"holvane-wg"};
  fs::path dir_ = tmp_.Path();
};

TEST(GenerateKeyPair, IsClampedAndMatchesItsPublicKey) {
  // Keys are random, so one round proves little: an unclamped key would pass the three mask checks
  // by chance once in 32 times.
  for (int i = 0; i < 32; i++) {
    auto pair = GenerateKeyPair().value();
    EXPECT_EQ(pair.Private[0] & 7, 0);
    EXPECT_EQ(pair.Private[31] & 128, 0);
    EXPECT_EQ(pair.Private[31] & 64, 64);
    EXPECT_EQ(PublicKeyFromPrivate(pair.Private).value(), pair.Public);
    // Padded base64 turns 32 bytes into 11 groups of four characters, 44 in all.
    EXPECT_EQ(pair.PublicKeyBase64().size(), 44u);
  }
}

TEST(PublicKeyFromPrivate, KnownVector) {
  // RFC 7748, section 6.1: Alice's key pair.
  Key priv;
  auto raw = HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  std::copy(raw.begin(), raw.end(), priv.begin());
  EXPECT_EQ(HexEncode(PublicKeyFromPrivate(priv).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST_F(KeyFile, CreatedInAMissingFolderChainThenLoadedAgain) {
  fs::path path = dir_ / "a" / "b" / "wg.key";
  auto first = LoadOrCreateKeyPair(path.string()).value();
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::string content = ReadWholeFile(path).value();
  // The 44 characters of base64 and the newline.
  EXPECT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  auto second = LoadOrCreateKeyPair(path.string()).value();
  EXPECT_EQ(first.Private, second.Private);
  EXPECT_EQ(first.Public, second.Public);
}

TEST_F(KeyFile, SurroundingBlanksAndCrlfAreAccepted) {
  auto pair = GenerateKeyPair().value();
  std::string text = Base64Encode(pair.Private);
  for (std::string content : {text + "\r\n", "  " + text + "  ", "\t" + text}) {
    fs::path path = dir_ / "wg.key";
    write(path, content);
    auto loaded = LoadOrCreateKeyPair(path.string());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Public, pair.Public);
  }
}

TEST_F(KeyFile, BadContentIsRefusedWithItsReason) {
  fs::path path = dir_ / "wg.key";
  // Empty text decodes without error to 0 bytes, so it fails on length, as 33 bytes do. In the
  // last case the first illegal character is the "*" at index 3, after "not".
  const std::pair<std::string, std::string> cases[] = {
      {"", "wg: " + path.string() + " has 0 bytes, expected 32"},
      {Base64Encode(std::string(33, 'k')) + "\n", "wg: " + path.string() + " has 33 bytes, expected 32"},
      {"not*base64*at*all*but*forty*four*chars*long",
       "wg: decode " + path.string() + ": illegal base64 data at input byte 3"},
  };
  for (const auto& [content, want] : cases) {
    write(path, content);
    auto r = LoadOrCreateKeyPair(path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(ReadWholeFile(path).value(), content);  // never rewritten
  }
  EXPECT_EQ(LoadOrCreateKeyPair("").error().Text(), "wg: empty key path");
}

TEST_F(KeyFile, UnreadableFileIsLeftAlone) {
  fs::path path = dir_ / "wg.key";
  // The file loses all its permission bits while its folder stays open to search, so the child
  // fails at the file itself and not on the way to it.
  write(path, "x");
  ::chmod(path.c_str(), 0);
  ::chmod(dir_.c_str(), 0755);
  // Root reads any file, so the load runs in a child without privileges.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, since after setuid the process may no longer change it. If either call
    // fails, the child exits without writing, and the comparison below fails on empty text.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    auto r = LoadOrCreateKeyPair(path.string());
    std::string text = r ? "loaded" : r.error().Text();
    // The child leaves through _exit, so it runs no destructors and the fixture is torn down by
    // the parent alone.
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "wg: read " + path.string() + ": open " + path.string() + ": permission denied");
  EXPECT_EQ(ReadWholeFile(path).value(), "x");  // not replaced
}

TEST_F(KeyFile, ADirectoryInThePlaceOfTheFileIsAReadError) {
  fs::path path = dir_ / "wg.key";
  fs::create_directory(path);
  auto r = LoadOrCreateKeyPair(path.string());
  ASSERT_FALSE(r);
  // Opening a directory for reading succeeds and the read then fails, so the inner text says
  // "read" and not "open". The error is not ENOENT, so no creation is tried.
  EXPECT_EQ(r.error().Text(), "wg: read " + path.string() + ": read " + path.string() + ": is a directory");
}

TEST_F(KeyFile, RacingProcessesEndWithOneIdentity) {
  fs::path path = dir_ / "state" / "wg.key";
  constexpr int kProcs = 8;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  // All children are started before any result is read, so their loads can overlap. The "state"
  // folder is missing too, so its creation is part of the race.
  for (int i = 0; i < kProcs; i++) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    if (pids[i] == 0) {
      auto pair = LoadOrCreateKeyPair(path.string());
      std::string pub = pair ? pair->PublicKeyBase64() : "error";
      [[maybe_unused]] auto n = ::write(pipes[i][1], pub.data(), pub.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::string first;
  for (int i = 0; i < kProcs; i++) {
    char buf[64] = {};
    // One read is enough: the child writes its 44 bytes in a single call, and a pipe keeps so
    // small a write whole.
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    ::waitpid(pids[i], nullptr, 0);
    std::string pub(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // A child that failed sends "error", 5 characters, and is caught here.
    ASSERT_EQ(pub.size(), 44u) << pub;
    if (first.empty()) first = pub;
    EXPECT_EQ(pub, first);
  }
  // The agreed key must also be the one on disk, not just the one the children reported.
  EXPECT_EQ(LoadOrCreateKeyPair(path.string())->PublicKeyBase64(), first);
}

TEST(DefaultStateDir, FollowsTheEnvironment) {
  const char* savedXdg = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied because setenv may invalidate the pointers from getenv. Afterwards the
  // pointers serve only to tell an unset variable from an empty one.
  std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";

  ::setenv("XDG_STATE_HOME", "/srv/state/", 1);
  // The trailing slash must not leave a double one in the result.
  EXPECT_EQ(DefaultStateDir(), "/srv/state/holvane");
  ::setenv("XDG_STATE_HOME", "", 1);
  ::setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(DefaultStateDir(), "/home/ana/.local/share/holvane");

  if (savedXdg)
    ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  if (savedHome)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace holvane::wg
