// The file store, and the bridge's store in sessions without a vault: what
// the credentials folder holds and how every operation lands there.
#include "holvane-desktop-bridge/credential_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "base/sys_error.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/credential_resilient.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// SHA-256 of "Holvane Desktop", a zero byte and "account-jwt", worked out
// apart from the code under test.
constexpr const char* kAccountJWTFile = "921407b4e2b0298316dbbbe5425e3ea8a63dd01d2e6d994cc8686c647204ea34";

// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::vector<std::string> temporaryFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 matches only at the start of the name.
    if (name.rfind(kCredentialTempPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A program that records that it ran: put first in PATH in place of
// dbus-launch, it shows whether GLib tried to start a bus of its own.
fs::path fakeDbusLaunch(const TempDir& tmp) {
  // The script writes its arguments to a file in its own folder, found through $0, so the test can
  // look for that file afterwards. It exits with 1, so the caller gets no bus from it.
  fs::path bin = tmp.Join("bin");
  fs::create_directories(bin);
  writeFile(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/dbus-launch.calls\"\nexit 1\n");
  // Without the execute permission a search through PATH would pass over the script, and the test
  // could not notice a launch.
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  return bin;
}

TEST(NoVault, EveryOperationWorksOnFilesAlone) {
  // Two sessions without a vault: a bus address that leads nowhere (the
  // vault is asked and fails at once), and no bus at all while DISPLAY is
  // set, where GLib would start a bus unless the vault stays silent.
  for (bool addressSet : {true, false}) {
    SCOPED_TRACE(addressSet ? "bus address that leads nowhere" : "no bus, DISPLAY set");
    TempDir tmp("hvcred");
    fs::path bin = fakeDbusLaunch(tmp);
    fs::create_directories(tmp.Join("run"));
    ScopedEnv env;
    if (addressSet) {
      env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
      env.Set("DISPLAY", nullptr);
    } else {
      env.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
      // An empty folder, because the bus of the user who runs the test would otherwise be found
      // through its socket in the real runtime folder.
      env.Set("XDG_RUNTIME_DIR", tmp.Join("run"));
      env.Set("DISPLAY", ":97");
    }
    // The earlier PATH stays behind the script's folder, since the script itself calls dirname.
    env.Set("PATH", bin.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));

    // The state folder does not exist yet, so the first Set has to create both it and
    // "credentials".
    fs::path state = tmp.Join("state");
    auto store = newCredentialStore(state.string());
    fs::path dir = state / "credentials";
    fs::path file = dir / kAccountJWTFile;

    ASSERT_TRUE(store->Set(kCredentialService, "account-jwt", "token-1"));
    // Read past the store to see the stored bytes: the line feed is in the file, while Get below
    // returns the secret without it.
    EXPECT_EQ(ReadWholeFile(file).value_or(""), "token-1\n");
    EXPECT_EQ(FileMode(dir), 0700u);
    EXPECT_EQ(FileMode(file), 0600u);
    EXPECT_EQ(store->Get(kCredentialService, "account-jwt").value_or(""), "token-1");

    // A second Set on the same entry must replace the file and leave no temporary one beside it.
    ASSERT_TRUE(store->Set(kCredentialService, "account-jwt", "token-2"));
    EXPECT_EQ(store->Get(kCredentialService, "account-jwt").value_or(""), "token-2");
    EXPECT_TRUE(temporaryFilesIn(dir).empty());

    ASSERT_TRUE(store->Delete(kCredentialService, "account-jwt"));
    EXPECT_FALSE(fs::exists(file));
    auto gone = store->Get(kCredentialService, "account-jwt");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(kErrCredentialNotFound)) << gone.error().Text();

    // The calls file appears only if the script ran, so its absence shows that no bus was started
    // in either session.
    EXPECT_FALSE(fs::exists(bin / "dbus-launch.calls")) << "a bus was autolaunched";
  }
}

TEST(FileStore, NameIsTheHexSHA256OfServiceZeroByteAndAccount) {
  // path only computes a name, so this folder need not exist.
  FileCredentialStore store("/state/credentials");
  EXPECT_EQ(store.path(kCredentialService, "account-jwt"), fs::path("/state/credentials") / kAccountJWTFile);
  // The zero byte keeps the split between the two names.
  EXPECT_NE(store.path("ab", "c"), store.path("a", "bc"));
  std::string name = store.path("x", "y").filename().string();
  // SHA-256 gives 32 bytes, written as two digits each.
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FileStore, ReadsTheContentTrimmed) {
  struct Case {
    std::string content;
    std::string want;  // empty: not found
  };
  // The no-break space and the ideographic space take several bytes in UTF-8, so that case fails
  // if only ASCII blanks are trimmed. Blanks inside a secret must survive, as in "two words".
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {" \t secret \r\n", "secret"},
      {"two words\n", "two words"},
      {"\u00a0secret\u3000\n", "secret"},
      {"", ""},
      {"\n", ""},
      {" \t\r\n \n", ""},
  };
  TempDir tmp("hvcred");
  // The store works directly in the temporary folder, which already exists, so the cases can write
  // the entry's file without a Set.
  FileCredentialStore store(tmp.Path());
  fs::path file = store.path(kCredentialService, "account-jwt");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    writeFile(file, c.content);
    auto got = store.Get(kCredentialService, "account-jwt");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrCredentialNotFound)) << got.error().Text();
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.want);
    }
  }

  // The last case left a file of blanks. Get calls that not found, yet Delete succeeds because the
  // file is there; only the second Delete below finds nothing.
  ASSERT_TRUE(store.Delete(kCredentialService, "account-jwt"));
  auto missing = store.Get(kCredentialService, "account-jwt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrCredentialNotFound));
  auto again = store.Delete(kCredentialService, "account-jwt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrCredentialNotFound));
}

TEST(FileStore, SecuresAnExistingFolderAndReplacesTheFileWhole) {
  TempDir tmp("hvcred");
  fs::path dir = tmp.Join("credentials");
  fs::create_directories(dir);
  // Starts with a folder and a file that others may read, as if made by other means, to show that
  // Set narrows both.
  fs::permissions(dir, fs::perms(0755));
  FileCredentialStore store(dir);
  fs::path file = store.path(kCredentialService, "device-token");
  writeFile(file, "older\n");
  fs::permissions(file, fs::perms(0644));

  ASSERT_TRUE(store.Set(kCredentialService, "device-token", "newer"));
  EXPECT_EQ(FileMode(dir), 0700u);
  // The mode comes from the temporary file: the rename puts a new file under this name instead of
  // writing into the old one, whose 0644 goes with it.
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(ReadWholeFile(file).value_or(""), "newer\n");
}

TEST(FileStore, FailedRenameKeepsItsCauseAndLeavesNoTemporaryFile) {
  TempDir tmp("hvcred");
  FileCredentialStore store(tmp.Join("credentials"));
  fs::path target = store.path(kCredentialService, "account-jwt");
  // A folder with something in it stands where the secret's file belongs, so every step of Set
  // works up to the rename, which cannot put a file over a folder.
  fs::create_directories(target);
  writeFile(target / "inside", "x");

  auto set = store.Set(kCredentialService, "account-jwt", "secret");
  ASSERT_FALSE(set);
  // Only the start is compared: the step, the call and the target path. The cause is checked below
  // through its errno, which must survive the wrapping.
  EXPECT_EQ(set.error().Text().rfind("store credential: rename " + target.string() + ": ", 0), 0u)
      << set.error().Text();
  EXPECT_EQ(ErrnoOf(set.error()), EISDIR);
  EXPECT_TRUE(temporaryFilesIn(tmp.Join("credentials")).empty());

  // A folder in place of the file is a read failure, not a missing entry.
  auto get = store.Get(kCredentialService, "account-jwt");
  ASSERT_FALSE(get);
  // Get turns only ENOENT into not found, so a caller can tell an unreadable entry from one that
  // was never stored.
  EXPECT_FALSE(get.error().Is(kErrCredentialNotFound)) << get.error().Text();
}

TEST(FileStore, StateFolderInTheWay) {
  TempDir tmp("hvcred");
  // A file where the state folder should be stops everyone, root included.
  writeFile(tmp.Join("state"), "");
  FileCredentialStore store(tmp.Join("state") + "/credentials");
  auto set = store.Set(kCredentialService, "account-jwt", "secret");
  ASSERT_FALSE(set);
  // The path named is the state folder, not "credentials" below it, because creation already stops
  // at the parent.
  EXPECT_EQ(set.error().Text(), "create credential directory: mkdir " + tmp.Join("state") + ": not a directory");
  EXPECT_EQ(ErrnoOf(set.error()), ENOTDIR);
}

TEST(FileStore, UnwritableStateFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder; this case needs another user";
  TempDir tmp("hvcred");
  fs::create_directories(tmp.Join("state"));
  // The owner may list and enter the folder but not create anything in it, so making "credentials"
  // fails.
  fs::permissions(tmp.Join("state"), fs::perms(0500));
  FileCredentialStore store(tmp.Join("state") + "/credentials");
  auto set = store.Set(kCredentialService, "account-jwt", "secret");
  // Put back before the first assertion, since a failed one would leave the test and skip this
  // line.
  fs::permissions(tmp.Join("state"), fs::perms(0700));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "create credential directory: mkdir " + tmp.Join("state") + "/credentials: permission denied");
}

TEST(FileStore, ConcurrentWritersOfOneEntryNeverShowAMix) {
  TempDir tmp("hvcred");
  FileCredentialStore store(tmp.Join("credentials"));
  // Each writer repeats one letter of its own, from 'a' for 0 to 'p' for 15, 3000 times. A read
  // that caught parts of two secrets would show a second letter, and a partial one a wrong length.
  constexpr int kWriters = 16;
  constexpr size_t kLength = 3000;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> mixed{0};

  // Every read finds no entry yet, or one writer's whole secret.
  std::thread reader([&] {
    while (writing) {
      auto got = store.Get(kCredentialService, "account-jwt");
      // Failed reads are not counted, since the entry is missing until the first rename. A good
      // read must have the full length and no character that differs from its first.
      if (got && (got->size() != kLength || got->find_first_not_of((*got)[0]) != std::string::npos)) mixed++;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&, i] {
      std::string secret(kLength, static_cast<char>('a' + i));
      // Five rounds by 16 writers make 80 replacements of one file while the reader runs.
      for (int round = 0; round < 5; round++) {
        if (!store.Set(kCredentialService, "account-jwt", secret)) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Cleared only after all writers have joined, so the reader overlaps the whole run and then
  // ends.
  writing = false;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0);
  auto last = store.Get(kCredentialService, "account-jwt");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), kLength);
  // Each of the 80 writes had its own temporary file, and none may remain.
  EXPECT_TRUE(temporaryFilesIn(tmp.Join("credentials")).empty());
}

TEST(BridgeRecord, BuildsTheStoreFromTheStateFolderOnEveryUse) {
  TempDir tmp("hvcred");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  Bridge b;
  b.stateDir = tmp.Path();

  auto first = credentialStore(b);
  auto second = credentialStore(b);
  // Both stores are still alive here, so different addresses do mean different objects.
  EXPECT_NE(first.get(), second.get());
  ASSERT_TRUE(first->Set(kCredentialService, "account-jwt", "token"));
  EXPECT_EQ(ReadWholeFile(tmp.Join("credentials") + "/" + kAccountJWTFile).value_or(""), "token\n");
  // The second store was built before the write and still sees the token, because the entry lives
  // in the folder and not in the object.
  EXPECT_EQ(second->Get(kCredentialService, "account-jwt").value_or(""), "token");

  b.credentials = std::make_shared<FileCredentialStore>(tmp.Join("other"));
  // Once `credentials` is set, that very object is returned and the state folder no longer
  // matters.
  EXPECT_EQ(credentialStore(b).get(), b.credentials.get());
}

}  // namespace
}  // namespace holvane::bridge
