// The IPC key file and the default paths that daemon and clients share.
#include "ipc/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "ipc/paths.h"
#include "ipc/testing.h"
#include "testsupport/scoped_env.h"

namespace holvane::ipc {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testsupport::ScopedEnv;

// Follows one key through its life: created with its folders, checked on disk, then read again by
// both sides.
TEST(KeyFile, DaemonCreatesItPrivateAndClientReadsTheSameKey) {
  TempDir dir;
  std::string path = dir.Join("cfg/holvane/ipc.key");
  auto created = LoadOrCreateKey(path);
  ASSERT_TRUE(created) << created.error().Text();

  auto content = ReadWholeFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, FormatKey(*created));
  EXPECT_EQ(content->size(), 65u);
  // The first character outside the lower-case hex set is at index 64, the line feed, so the 64
  // before it are all digits of that set.
  EXPECT_EQ(content->find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(content->back(), '\n');

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("cfg/holvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file exists now, so this call takes the reading path; an equal key shows that nothing was
  // generated anew.
  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  auto client = LoadKey(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, *created);
}

TEST(KeyFile, RacingDaemonsEndWithOneKey) {
  TempDir dir;
  std::string path = dir.Join("ipc.key");
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own slot, which needs no lock.
  std::vector<std::optional<IPCKey>> keys(4);
  std::vector<std::thread> threads;
  for (auto& k : keys) {
    threads.emplace_back([&k, &path] {
      if (auto r = LoadOrCreateKey(path)) k = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    // A slot stays empty when its thread's call failed.
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *keys[0]);
  }
}

TEST(KeyFile, BadContentIsRefused) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  };
  // The first two rows hold 62 and 66 digits, so they decode but miss the length. The third has
  // the right length but fails in decoding, before the length is looked at. The empty file decodes
  // to zero bytes.
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddee\n", "key has 31 bytes, want 32"},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00\n", "key has 33 bytes, want 32"},
      {"zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", "invalid byte"},
      {"", "key has 0 bytes, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.Join("bad.key");
    ASSERT_TRUE(WritePrivateFile(path, c.content));
    auto daemon = LoadOrCreateKey(path);
    ASSERT_FALSE(daemon);
    EXPECT_THAT(daemon.error().Text(), HasSubstr("decode ipc key " + path + ": "));
    EXPECT_THAT(daemon.error().Text(), HasSubstr(c.want));
    // Both sides must refuse the same content, since they share the parser.
    EXPECT_FALSE(LoadKey(path));
    // The daemon never replaces a file it cannot read as a key.
    EXPECT_EQ(*ReadWholeFile(path), c.content);
  }
}

TEST(KeyFile, ClientDoesNotCreateAMissingKey) {
  TempDir dir;
  std::string path = dir.Join("ipc.key");
  auto k = LoadKey(path);
  ASSERT_FALSE(k);
  // The text shows both layers: the step and path added by the key code, then the file reader's
  // own error.
  EXPECT_EQ(k.error().Text(), "read ipc key " + path + ": open " + path + ": no such file or directory");
  struct stat st;
  // The failed stat proves that LoadKey left no file behind.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(DefaultPaths, FollowTheUsersFolders) {
  struct Case {
    const char* runtime;
    const char* config;
    const char* state;
    const char* home;
    const char* socket;
    const char* key;
  };
  // The second row has empty runtime and config variables, which count as unset: the socket falls
  // back to the state folder and the key to .config under home. In the third row, with nullptr for
  // all three, both paths land under home.
  const Case cases[] = {
      {"/run/user/1000", "/cfg", "/st", "/home/u", "/run/user/1000/holvaned.sock", "/cfg/holvane/ipc.key"},
      {"", "", "/st", "/home/u", "/st/holvane/holvaned.sock", "/home/u/.config/holvane/ipc.key"},
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/share/holvane/holvaned.sock",
       "/home/u/.config/holvane/ipc.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    // Made anew for each row, so that one row's settings end with its round.
    ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    env.Set("XDG_CONFIG_HOME", c.config);
    env.Set("XDG_STATE_HOME", c.state);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultSocketPath(), c.socket);
    EXPECT_EQ(DefaultKeyPath(), c.key);
  }
}

}  // namespace
}  // namespace holvane::ipc
