// The bridge against the real holvaned, started as a child with its own
// state, socket and key.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "holvane-desktop-bridge/daemon_methods.h"
#include "holvane-desktop-bridge/handle.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

using testsupport::ChildProcess;

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon keeps its key where the bridge looks for it by default.
    daemon_ = std::make_unique<ChildProcess>(
        HOLVANED_PATH, std::vector<std::string>{"-state-dir", tmp_.Join("state"), "-socket", socket_, "-ipc-key",
                                                tmp_.Join("config/holvane/ipc.key"), "-log-format", "text"});
    ASSERT_TRUE(daemon_->WaitForOutput("Daemon ready.")) << daemon_->Output();
  }
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.Path()},
            {"XDG_CONFIG_HOME", tmp_.Join("config")},
            {"XDG_STATE_HOME", tmp_.Join("bridge-state")},
            {"HOLVANE_DAEMON_SOCKET", socket_}};
  }

  std::string once(const std::string& request) {
    ChildProcess bridge(BRIDGE_PATH, {"-once", request}, env());
    EXPECT_EQ(bridge.Wait(), 0) << bridge.Output();
    return bridge.Stdout();
  }

  testsupport::TempDir tmp_{"hvreal"};
  std::string socket_ = tmp_.Join("run/holvaned.sock");
  std::unique_ptr<ChildProcess> daemon_;
};

// What the daemon serves succeeds. A command it refuses (forcing the relay
// for a key that is none) fails with its text, and the bridge keeps its
// client after such a refusal.
TEST_F(RealDaemon, ServedAndRefusedRPCs) {
  std::string ping = once(R"({"id":"1","method":"diagnostics.ping"})");
  EXPECT_EQ(ping.rfind(R"({"id":"1","result":{"ok":true,"rtt_ms":)", 0), 0u) << ping;
  std::string profile = once(R"({"id":"2","method":"daemon.profile"})");
  EXPECT_EQ(profile.rfind(R"({"id":"2","result":{"daemon_available":true,"profile":{"public_key":")", 0), 0u)
      << profile;
  EXPECT_NE(profile.find(R"(","enrolled":false}}})"), std::string::npos) << profile;
  std::string snapshot = once(R"({"id":"3","method":"daemon.snapshot"})");
  EXPECT_EQ(snapshot.rfind(R"({"id":"3","result":{"daemon_available":true,"peers":[],"status":{)", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find(R"("voice":{"joined":false,)"), std::string::npos) << snapshot;
  const std::string forceDERP = R"({"id":"5","method":"diagnostics.force_derp","params":{"public_key":"k"}})";
  EXPECT_EQ(once(forceDERP), R"({"id":"5","error":"invalid public_key"})"
                             "\n");

  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  auto b = NewBridge();
  auto c = daemonClient(*b);
  ASSERT_TRUE(c) << c.error().Text();
  auto status = (*c)->Status();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->Running);
  EXPECT_FALSE(status->VPNActive);
  EXPECT_EQ(status->PathSummary, "inactive");
  EXPECT_EQ(status->Transport.MTU, 1280);
  auto peers = (*c)->ListPeers();
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_TRUE(peers->empty());

  for (const char* method : {"daemon.snapshot", "diagnostics.ping", "daemon.profile", "diagnostics.force_derp"}) {
    Request req;
    req.id = "4";
    req.method = method;
    req.params = nlohmann::json{{"public_key", "k"}};
    (void)handle(*b, req);
    EXPECT_EQ(b->daemon, *c) << method;
  }
}

}  // namespace
}  // namespace holvane::bridge
