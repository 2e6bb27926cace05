// The bridge's store against a real Secret Service: a gnome-keyring of the
// test's own on a private session bus, its entries checked apart from the
// code with secret-tool.
#include "holvane-desktop-bridge/credential_vault.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "base/sys_error.h"
#include "holvane-desktop-bridge/credential_file.h"
#include "holvane-desktop-bridge/credential_resilient.h"
#include "testsupport/scoped_env.h"
#include "testsupport/secret_service.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FileMode;
using testsupport::ScopedEnv;
using testsupport::SecretServiceSession;
using testsupport::TempDir;

// A bound far above the vault's own limit and below D-Bus's default call
// time-out (25 s): a call that hangs past it was never cut off.
constexpr auto kFallbackBound = 15s;

// The vault's time for each call in the tests that expect it to answer: a
// loaded machine must not make them fall back to the files.
constexpr Duration kPatient = 60s;

// The bridge's store, with a patient vault.
std::unique_ptr<CredentialStore> patientStore(const std::string& state) {
  // Built by hand because newCredentialStore gives its vault the default 3 s; the folder under the
  // state path is the same one.
  return std::make_unique<ResilientCredentialStore>(std::make_unique<OSCredentialStore>(kPatient),
                                                    std::make_unique<FileCredentialStore>(state + "/credentials"));
}

// The processes this test process started that still run.
std::set<pid_t> childProcesses() {
  std::set<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    // The kernel lists children under the thread that started them, so the files of all threads
    // are read and merged into one set.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  ::closedir(tasks);
  return out;
}

// Gives each test a keyring on a private bus, a temporary state folder and a patient store over
// both. Members are destroyed in reverse order, so the store and the environment settings go
// before the session they refer to, and the folder goes last.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the needed programs skips these tests instead of failing them.
    if (auto missing = SecretServiceSession::MissingPrograms(); !missing.empty()) {
      GTEST_SKIP() << "the vault tests need " << missing.front() << " (scripts/setup.sh installs it)";
    }
    fs::create_directories(tmp_.Join("session"));
    session_ = std::make_unique<SecretServiceSession>(tmp_.Join("session"));
    ASSERT_TRUE(session_->Ready()) << session_->Error();
    // The vault code finds its bus through the process environment, so this points every store
    // made in a test at the private keyring, not the user's own.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", session_->BusAddress());
    env_.Set("DISPLAY", nullptr);
    store_ = patientStore(state());
  }

  std::string state() const { return tmp_.Join("state"); }
  // Asks a file store for the path, so the tests need not repeat how it names files. The folder
  // must stay the one patientStore uses.
  fs::path fileOf(const std::string& account) const {
    return FileCredentialStore(state() + "/credentials").path(kCredentialService, account);
  }
  // Asks the keyring directly, past the store under test. The attribute names must match the
  // schema the vault code writes with; nullopt means no entry.
  std::optional<std::string> inVault(const std::string& account) const {
    return session_->Lookup({"service", std::string(kCredentialService), "account", account});
  }

  TempDir tmp_{"hvvault"};
  std::unique_ptr<SecretServiceSession> session_;
  ScopedEnv env_;
  std::unique_ptr<CredentialStore> store_;
};

TEST_F(Vault, ShortSecretsGoToTheVaultAndLongOnesToPrivateFiles) {
  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", "short-token"));
  EXPECT_EQ(inVault("account-jwt"), "short-token");
  EXPECT_FALSE(fs::exists(fileOf("account-jwt")));
  EXPECT_EQ(store_->Get(kCredentialService, "account-jwt").value_or(""), "short-token");

  // 3000 bytes are over the vault's 2560, so the vault store refuses without a call and the secret
  // goes to a file.
  std::string long_(3000, 'L');
  ASSERT_TRUE(store_->Set(kCredentialService, "device-token", long_));
  EXPECT_EQ(inVault("device-token"), std::nullopt);
  fs::path file = fileOf("device-token");
  EXPECT_EQ(file.filename().string().size(), 64u);
  EXPECT_EQ(FileMode(file), 0600u);
  // The file carries a closing newline that Get leaves off: 3001 bytes on disk, 3000 returned.
  EXPECT_EQ(ReadWholeFile(file).value_or(""), long_ + "\n");
  EXPECT_EQ(store_->Get(kCredentialService, "device-token").value_or(""), long_);
}

TEST_F(Vault, AcceptedSetRemovesTheOlderFileCopy) {
  // The length forces the first copy into a file; the short secret that follows fits the vault,
  // whose acceptance triggers the file's deletion.
  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", std::string(3000, 'o')));
  ASSERT_TRUE(fs::exists(fileOf("account-jwt")));

  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", "new"));
  EXPECT_FALSE(fs::exists(fileOf("account-jwt")));
  EXPECT_EQ(inVault("account-jwt"), "new");
  EXPECT_EQ(store_->Get(kCredentialService, "account-jwt").value_or(""), "new");
}

TEST_F(Vault, RefusedSetRemovesTheStaleVaultCopy) {
  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", "old"));
  ASSERT_EQ(inVault("account-jwt"), "old");

  std::string newer(3000, 'n');
  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", newer));
  EXPECT_EQ(store_->Get(kCredentialService, "account-jwt").value_or(""), newer);
  // Get asks the vault first, so an "old" left here would have hidden the newer secret.
  EXPECT_EQ(inVault("account-jwt"), std::nullopt);
}

TEST_F(Vault, LimitsHoldBeforeTheVaultIsAsked) {
  struct Case {
    std::string service;
    size_t secretBytes;
    bool accepted;
  };
  // Tries each limit on both sides: secrets of 2560 and 2561 bytes, service names of 511 and 512.
  const Case cases[] = {
      {std::string(kCredentialService), kVaultMaxSecretBytes, true},
      {std::string(kCredentialService), kVaultMaxSecretBytes + 1, false},
      {std::string(kVaultMaxServiceBytes - 1, 's'), 10, true},
      {std::string(kVaultMaxServiceBytes, 's'), 10, false},
  };
  // Used without the fallback, which would turn a refusal into a successful file write.
  OSCredentialStore vault(kPatient);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.service.size()) + "-byte service, " + std::to_string(c.secretBytes) + "-byte secret");
    std::string secret(c.secretBytes, 'x');
    auto set = vault.Set(c.service, "limits", secret);
    EXPECT_EQ(bool(set), c.accepted) << (set ? "" : set.error().Text());
    // A refused Set must leave nothing behind. The first two cases share service and account, so
    // the deletion ending each round matters: without it the second case would find the first
    // one's 2560 bytes.
    auto stored = session_->Lookup({"service", c.service, "account", "limits"});
    EXPECT_EQ(stored, c.accepted ? std::optional<std::string>(secret) : std::nullopt);
    (void)vault.Delete(c.service, "limits");
  }
}

TEST_F(Vault, FoundThroughTheRuntimeFolderWithoutAnAddress) {
  // With no address set, sessionBusNamed has to find the socket named bus in the runtime folder.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env_.Set("XDG_RUNTIME_DIR", session_->Env().at("XDG_RUNTIME_DIR"));
  ASSERT_TRUE(store_->Set(kCredentialService, "account-jwt", "via-runtime-folder"));
  // Set also succeeds when it falls back to a file, so this lookup is what shows that the bus was
  // found.
  EXPECT_EQ(inVault("account-jwt"), "via-runtime-folder");
}

TEST_F(Vault, DeleteCombinesBothStores) {
  enum class Want { kOk, kNotFound, kVaultError, kFileError };
  struct Case {
    const char* name;
    bool inVault, inFile;
    bool vaultFails;  // the bus address leads nowhere
    bool fileFails;   // a folder with content stands where the file would be
    Want want;
  };
  // A not found from one store must not hide a real error from the other, since that store may
  // still hold a copy. When both have real errors, the file's is the one returned.
  const Case cases[] = {
      {"vault has it", true, false, false, false, Want::kOk},
      {"file has it", false, true, false, false, Want::kOk},
      {"both have it", true, true, false, false, Want::kOk},
      {"neither has it", false, false, false, false, Want::kNotFound},
      {"vault failing, file has it", false, true, true, false, Want::kOk},
      {"vault failing, no file", false, false, true, false, Want::kVaultError},
      {"vault has it, file failing", true, false, false, true, Want::kOk},
      {"neither, file failing", false, false, false, true, Want::kFileError},
      {"vault and file failing", false, false, true, true, Want::kFileError},
  };
  // The cases are set up through the two stores separately: a Set through store_ deletes the other
  // store's copy, so "both have it" could not be arranged with it.
  OSCredentialStore vault(kPatient);
  FileCredentialStore files(state() + "/credentials");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An account per case keeps leftovers, such as the blocking folder, out of the later cases.
    std::string account = std::string("delete-") + c.name;
    if (c.inVault) {
      ASSERT_TRUE(vault.Set(kCredentialService, account, "v"));
    }
    if (c.inFile) {
      ASSERT_TRUE(files.Set(kCredentialService, account, "f"));
    }
    if (c.fileFails) {
      // The inner folder keeps the outer one from being empty, so it cannot be removed as an empty
      // folder could.
      fs::create_directories(files.path(kCredentialService, account) / "inside");
    }

    Result<void> deleted;
    {
      // The override ends with this block, right after Delete, so that later cases can reach the
      // private bus to store their entries.
      ScopedEnv failing;
      // sessionBusNamed only asks whether the variable is set, so this address gets past it and
      // the failure comes from connecting, not as kErrVaultUnavailable.
      if (c.vaultFails) failing.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
      deleted = store_->Delete(kCredentialService, account);
    }
    switch (c.want) {
      case Want::kOk:
        EXPECT_TRUE(deleted) << deleted.error().Text();
        break;
      case Want::kNotFound:
        ASSERT_FALSE(deleted);
        EXPECT_TRUE(deleted.error().Is(kErrCredentialNotFound)) << deleted.error().Text();
        break;
      case Want::kVaultError:
        ASSERT_FALSE(deleted);
        EXPECT_FALSE(deleted.error().Is(kErrCredentialNotFound));
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The prefix is what Call::failure builds for the connect step.
        EXPECT_EQ(deleted.error().Text().rfind("credential vault connect to the session bus: ", 0), 0u)
            << deleted.error().Text();
        break;
      case Want::kFileError:
        ASSERT_FALSE(deleted);
        // The errno shows that the file store's error came through, both over the vault's not
        // found and over its connection error.
        EXPECT_EQ(ErrnoOf(deleted.error()), EISDIR) << deleted.error().Text();
        break;
    }
    // Each store is checked for leftovers only where it was allowed to work; in the file-failing
    // cases the blocking folder may still stand at the path.
    if (!c.vaultFails) {
      EXPECT_EQ(inVault(account), std::nullopt);
    }
    if (!c.fileFails) {
      EXPECT_FALSE(fs::exists(files.path(kCredentialService, account)));
    }
  }
}

TEST_F(Vault, ManyRequestThreadsAtOnce) {
  constexpr int kThreads = 32;
  // One slot per thread, sized before any thread starts, so each writes its own element without a
  // lock. An empty text means success.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // As request tasks do: each builds its own store for each use.
      std::string account = "thread-" + std::to_string(i);
      std::string secret = "secret-" + std::to_string(i);
      if (auto set = patientStore(state())->Set(kCredentialService, account, secret); !set) {
        failures[i] = set.error().Text();
        return;
      }
      auto got = patientStore(state())->Get(kCredentialService, account);
      if (!got) {
        failures[i] = got.error().Text();
      } else if (*got != secret) {
        failures[i] = "read back " + *got;
      }
    });
  }
  // The slots may be read only once every thread has ended.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    std::string account = "thread-" + std::to_string(i);
    EXPECT_EQ(failures[i], "") << account;
    EXPECT_EQ(inVault(account), "secret-" + std::to_string(i));
    // A file here would mean that a vault call failed and the secret fell back, which a matching
    // Get would not reveal.
    EXPECT_FALSE(fs::exists(fileOf(account))) << account;
  }
}

TEST_F(Vault, UnansweringVaultFallsBackToFiles) {
  // The bridge's own store, with the vault's own bound.
  auto store = newCredentialStore(state());
  // Taken before the first cut-off call, as the baseline for the comparison at the end.
  std::set<pid_t> before = childProcesses();
  ASSERT_TRUE(session_->Pause()) << "the keyring no longer runs";

  auto start = std::chrono::steady_clock::now();
  // Set can spend the vault's time twice: the write is cut off after 3 s, then deleting the
  // vault's copy starts with a read that is cut off after another 3 s. That makes about 6 s,
  // within the 15 s bound.
  auto set = store->Set(kCredentialService, "account-jwt", "while-paused");
  auto setTook = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_LT(setTook, kFallbackBound);
  EXPECT_EQ(ReadWholeFile(fileOf("account-jwt")).value_or(""), "while-paused\n");

  start = std::chrono::steady_clock::now();
  // Costs one cut-off vault read of about 3 s before the file answers.
  auto got = store->Get(kCredentialService, "account-jwt");
  auto getTook = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.value_or(""), "while-paused");
  EXPECT_LT(getTook, kFallbackBound);

  // Asks the vault store alone, since the combined store drops the vault's error once the file
  // answers.
  auto direct = OSCredentialStore().Get(kCredentialService, "account-jwt");
  ASSERT_FALSE(direct);
  // Only the ending is compared because the deadline may strike at any step of the call, and the
  // step's name comes earlier in the text.
  EXPECT_TRUE(direct.error().Text().ends_with(": no answer within 3s")) << direct.error().Text();

  // A keyring (and with it the bus) that ended meanwhile was ended from
  // outside: the calls above then failed for that reason instead.
  ASSERT_TRUE(session_->Resume()) << "the keyring ended while it was paused";
  // The calls that were cut off wrote nothing once the vault woke up, and
  // started nothing that still runs.
  EXPECT_EQ(inVault("account-jwt"), std::nullopt);
  EXPECT_EQ(childProcesses(), before);
}

}  // namespace
}  // namespace holvane::bridge
