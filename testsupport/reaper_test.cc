// What a test starts ends with it: the programs' process groups when a
// program ends or its ChildProcess goes, and everything (groups, network
// namespaces, mounts) when the test process itself is killed before any
// destructor runs. The dead test is a process forked from this one that starts things
// and is then killed with SIGKILL.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testsupport/child_process.h"
#include "testsupport/exfat_folder.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"
#include "testsupport/reaper/start_time.h"
#include "testsupport/secret_service.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {
namespace {

using namespace std::chrono_literals;

// How long a killed process may take to be gone on a loaded machine.
constexpr auto kGoneLimit = 20s;

// A process as seen once: its id and start time.
struct Seen {
  pid_t pid = -1;
  std::string start;
};

Seen see(pid_t pid) { return {pid, StartTimeOf(pid)}; }

// True while the process seen still runs (an unreaped zombie has ended).
bool runs(const Seen& p) {
  if (p.start.empty() || StartTimeOf(p.pid) != p.start) return false;
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kGoneLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The running processes whose environment holds `entry` ("HOME=/tmp/...").
std::vector<pid_t> processesWithEnv(const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || !runs(see(pid))) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ");
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        out.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return out;
}

// A program that starts a sleep in the background, names its pid, and
// waits for it (`waits`) or exits at once.
std::unique_ptr<ChildProcess> leaveASleep(bool waits) {
  std::string script = std::string("sleep 300 & echo $!") + (waits ? "; wait" : "");
  return std::make_unique<ChildProcess>(kShellProgram, std::vector<std::string>{"-c", script});
}

Seen sleepOf(ChildProcess& p) {
  if (!p.WaitForLines(1)) return {};
  return see(static_cast<pid_t>(std::atoi(p.StdoutLines().front().c_str())));
}

TEST(ChildGroup, WhatAProgramLeftRunningEndsWithIt) {
  // It ended by itself: the sleep it left is killed once it is seen ended.
  auto quick = leaveASleep(false);
  Seen left = sleepOf(*quick);
  ASSERT_TRUE(runs(left)) << quick->Output();
  EXPECT_EQ(quick->Wait(), 0);
  EXPECT_TRUE(eventually([&] { return !runs(left); })) << "the sleep " << left.pid << " outlived its program";

  // It still ran when the test let it go: its whole group goes.
  auto waiting = leaveASleep(true);
  Seen below = sleepOf(*waiting);
  ASSERT_TRUE(runs(below)) << waiting->Output();
  Seen program = see(waiting->Pid());
  waiting.reset();
  EXPECT_FALSE(runs(program));
  EXPECT_TRUE(eventually([&] { return !runs(below); })) << "the sleep " << below.pid << " outlived its program";
}

// A process forked from the test that runs `start` (which keeps what it
// starts alive, and returns a text for the test) and then waits to be
// killed: Said() is that text, empty when it wrote nothing in time. It is
// killed when the object goes, if the test did not kill it before.
class Starter {
 public:
  explicit Starter(const std::function<std::string()>& start) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string said = start() + "\n";
      if (::write(fds[1], said.data(), said.size()) < 0) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid_ > 0 && said_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!said_.empty() && said_.back() == '\n') said_.pop_back();
  }
  ~Starter() { Kill(); }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  const std::string& Said() const { return said_; }

  // SIGKILL, as a crash or a time limit would end a test: no destructor of
  // its own runs.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string said_;
};

TEST(Reaper, AKilledTestLeavesNoProcessAndNoNamespace) {
  Starter starter([] {
    static auto program = leaveASleep(true);
    Seen sleep = sleepOf(*program);
    std::string ns = "-";
    if (HaveRoot()) {
      static NetnsLab lab("hvrp");
      auto made = lab.Add("A");
      ns = made ? *made : "failed:" + made.error().Text();
    }
    return std::to_string(program->Pid()) + " " + std::to_string(sleep.pid) + " " + ns;
  });
  const std::string& said = starter.Said();
  std::istringstream words(said);
  pid_t programPid = 0, sleepPid = 0;
  std::string ns;
  ASSERT_TRUE(words >> programPid >> sleepPid >> ns) << "the starter said: " << said;
  Seen program = see(programPid), sleep = see(sleepPid);
  ASSERT_TRUE(runs(program) && runs(sleep));
  ASSERT_EQ(ns.rfind("failed:", 0), std::string::npos) << ns;

  starter.Kill();
  EXPECT_TRUE(eventually([&] { return !runs(program) && !runs(sleep); }))
      << "still running: the program " << programPid << " or the sleep " << sleepPid;
  if (ns != "-") {
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/run/netns/" + ns); }))
        << "the namespace " << ns << " outlived the test";
  }
}

TEST(Reaper, AKilledTestLeavesNoMount) {
  if (!HaveRoot()) GTEST_SKIP() << "needs root, to mount a file system";
  TempDir dir("hvreap");
  const std::string folder = dir.Join("mnt");
  Starter starter([&folder] {
    static auto made = ExfatFolder::Mount(folder);
    return made ? (*made)->Device() + " " + (*made)->Image() : "failed: " + made.error().Text();
  });
  std::istringstream words(starter.Said());
  std::string device, image;
  ASSERT_TRUE(words >> device >> image && device.starts_with("/dev/loop")) << "the starter said: " << starter.Said();
  ASSERT_TRUE(IsMountPoint(folder));
  ASSERT_TRUE(LoopBackedBy(device, image));

  starter.Kill();
  EXPECT_TRUE(eventually([&] { return !IsMountPoint(folder); })) << folder << " stayed mounted";
  EXPECT_TRUE(eventually([&] { return !LoopBackedBy(device, image); })) << device << " stayed attached";
  // The image's folder was the killed process's to remove.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(image).parent_path(), ec);
}

TEST(Reaper, AKilledTestLeavesNoSecretService) {
  if (auto missing = SecretServiceSession::MissingPrograms(); !missing.empty()) {
    GTEST_SKIP() << "needs " << missing.front() << " (scripts/setup.sh installs it)";
  }
  TempDir dir("hvreap");
  Starter starter([&dir] {
    static SecretServiceSession session(dir.Path());
    return session.Ready() ? std::string("ready") : "not ready: " + session.Error();
  });
  ASSERT_EQ(starter.Said(), "ready");
  const std::string home = "HOME=" + dir.Path() + "/home";
  // dbus-run-session, the bus and the keyring at least.
  EXPECT_GE(processesWithEnv(home).size(), 3u);

  starter.Kill();
  EXPECT_TRUE(eventually([&] { return processesWithEnv(home).empty(); }))
      << processesWithEnv(home).size() << " processes of the session outlived the test";
}

}  // namespace
}  // namespace holvane::testsupport
