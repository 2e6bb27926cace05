// Helpers of the daemon core's in-process tests: a daemon record with its
// own state folder and key pair, on a fake clock, whose log lines the test
// reads, against the stand-in control plane over HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/private_file.h"
#include "holvaned/daemon.h"
#include "testsupport/control_plane.h"
#include "testsupport/http_server.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace holvane::daemon::testing {

// The daemon's log, as the test sees it. The log function holds the lines
// itself: tasks that the daemon's parts leave running after closing (the
// ICE manager's, for one) may still log after the test has ended.
class LogLines {
 public:
  logging::LogFunc Func() {
    return [state = state_](std::string_view msg) {
      std::lock_guard lk(state->mu);
      state->lines.emplace_back(msg);
      state->cv.notify_all();
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lk(state_->mu);
    return state_->lines;
  }
  // Waits until a line begins with `prefix`; the first such line, or "".
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(state_->mu);
    std::string found;
    state_->cv.wait_for(lk, timeout, [&] {
      for (const auto& l : state_->lines) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }

  void SetUp() override {
    // The daemon reads these on every use; the test sets them itself.
    env_.Set("HOLVANE_DEVICE_TOKEN", nullptr);
    env_.Set("HOLVANE_DAEMON_JWT", nullptr);
    ASSERT_TRUE(MakePrivateDirs(state_));
    auto pair = wg::LoadOrCreateKeyPair((state_ / "wg.key").string());
    ASSERT_TRUE(pair);
    d_.keyPair = std::make_shared<const wg::KeyPair>(*pair);
    d_.stateDir = state_.string();
    d_.controlURL = control_.URL();
    d_.clock = &clock_;
    d_.log = log_.Func();
    // The host's routes are the test's, not those of the machine it runs on.
    d_.newHostRoutes = [this]() -> Result<std::vector<tun::HostRoute>> {
      if (hostRoutesErr_) return Fail(*hostRoutesErr_);
      return hostRoutes_;
    };
  }

  // One command word through the dispatcher.
  ipc::IPCResponse run(const std::string& cmd, std::map<std::string, std::string> params = {}) {
    ipc::IPCRequest req;
    req.Cmd = cmd;
    req.Params = std::move(params);
    return d_.HandleIPC(Context::Background(), req);
  }

  // The daemon down, the ICE manager's tasks (which disconnect does not
  // join, and which log through the test's lines) ended, and the
  // stand-in's server stopped (its I/O thread joined) before the control
  // plane that answers on that thread goes: a report that disconnect cut
  // short may still be read there.
  ~DaemonTest() override {
    std::shared_ptr<ice::Manager> ice;
    {
      std::lock_guard lk(d_.connMu);
      ice = d_.iceMgr;
    }
    d_.disconnect();
    if (ice) {
      EXPECT_TRUE(ice->WaitForTasks(std::chrono::seconds(20)));
    }
    server_.Stop();
  }

  void writeState(const std::string& name, const std::string& content) {
    ASSERT_TRUE(WritePrivateFile(state_ / name, content));
  }
  std::string readState(const std::string& name) {
    auto content = ReadWholeFile(state_ / name);
    return content ? *content : "<missing>";
  }
  bool stateHas(const std::string& name) { return std::filesystem::exists(state_ / name); }

  // The connection's loops that sleep on the clock: the mesh poll, the ICE
  // retry, the reachability watch and the path observation (connect starts
  // each on a thread of its own).
  static constexpr int kConnectionLoops = 4;
  // True once every one of them sleeps and none is due: each loop has set
  // its next wake-up, so an Advance reaches them all. A test that advances
  // the clock right after connect waits for this first, or a loop whose
  // thread starts after the Advance begins its period from the new time.
  bool connectionLoopsIdle() { return clock_.WaitForIdle(kConnectionLoops); }
  std::string path(const std::string& name) { return (state_ / name).string(); }

  // A device of the default user enrolled at the stand-in with this
  // daemon's key, and its token stored as enrolment stores it.
  testsupport::ControlPlane::Device enrolAtStandIn() {
    auto dev = control_.AddDevice(testsupport::ControlPlane::kUserID, d_.peerKey(), "pc");
    writeState("device.token", dev.deviceToken + "\n");
    return dev;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir tmp_{"hvcore"};
  std::filesystem::path state_ = std::filesystem::path(tmp_.Path()) / "state";
  testsupport::HttpServer server_;
  testsupport::ControlPlane control_{server_};
  FakeClock clock_;
  LogLines log_;
  // What the daemon reads as the host's routes: these, or this failure.
  std::vector<tun::HostRoute> hostRoutes_;
  std::optional<Error> hostRoutesErr_;
  Daemon d_;
};

}  // namespace holvane::daemon::testing
