// End to end: two of our devices on the daemon's stack of binds, each
// behind an endpoint-independent NAT of the lab, their ICE managers
// signalling with the real control client through holvane-standin (run in
// the lab's public namespace), configured with "ice://" endpoints: they
// ping each other, and the stand-in saw exactly one offer, from the greater
// key. The peers are started by the control plane's "join" and "paired"
// messages alone. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/client.h"
#include "testsupport/child_process.h"
#include "testsupport/ice_devices.h"
#include "testsupport/programs.h"
#include "testsupport/temp_dir.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::IceDevicePair;
using testsupport::Nat;
using testsupport::NatLab;

constexpr const char* kNetwork = "net-1";

// The stand-in's log lines of the signalling route.
std::vector<json> signalLog(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("route", "") == "signal") out.push_back(j);
  }
  return out;
}

size_t countEvents(const std::string& path, const std::string& event) {
  size_t n = 0;
  for (const auto& e : signalLog(path)) n += e["event"] == event;
  return n;
}

// One side's control client, its signalling channel kept open by Run on a
// thread inside the side's namespace.
struct Signalling {
  std::shared_ptr<control::Client> client;
  CancelFunc stop;
  std::thread run;
  ~Signalling() {
    stop();
    if (run.joinable()) run.join();
  }
};

TEST(StandInLab, DevicesSignallingThroughTheStandInPingOverIce) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  if (!std::filesystem::exists(testsupport::kPingProgram)) GTEST_SKIP() << "ping is not installed";
  NatLab::Options lo;
  lo.peers = {Nat::kEndpointIndependent, Nat::kEndpointIndependent};
  auto lab = NatLab::Build(lo);
  ASSERT_TRUE(lab) << lab.error().Text();

  testsupport::TempDir dir("hv-icesi");
  std::ofstream(dir.Join("script.json")) << R"({"networks": [{"id": "net-1", "members": ["user-1"]}]})";
  const std::string events = dir.Join("events.jsonl");
  testsupport::ChildProcess standin(
      testsupport::kIpProgram,
      {"netns", "exec", (*lab)->PublicNs(), HOLVANE_STANDIN_PATH, "-script", dir.Join("script.json"), "-address",
       NatLab::kStunAddress, "-log", events, "-ca-file", dir.Join("ca.pem")});
  ASSERT_TRUE(standin.WaitForLines(1)) << standin.Output();
  const std::string controlURL = json::parse(standin.StdoutLines()[0])["control_url"];
  ::setenv("SSL_CERT_FILE", dir.Join("ca.pem").c_str(), 1);

  Signalling signalling[2];
  IceDevicePair::Options o;
  o.managers.stunServers = {NatLab::StunURL()};
  o.managers.signal = [&](size_t i, const std::string& key) -> std::shared_ptr<control::SignalClient> {
    control::Client::Options co;
    co.print = [](std::string_view) {};
    signalling[i].client = std::make_shared<control::Client>(controlURL, "user-access-token", key, co);
    return signalling[i].client;
  };
  auto built = IceDevicePair::Build((*lab)->Netns(), (*lab)->peer(0).ns, (*lab)->peer(1).ns, o);
  ASSERT_TRUE(built) << built.error().Text();
  auto& pair = **built;
  // The channels open once the managers handle their messages. The second
  // to connect makes the control plane tell both about the other ("join",
  // "paired"), which starts the peers: no StartPeer of our own here.
  for (size_t i = 0; i < 2; i++) {
    auto& s = signalling[i];
    auto [ctx, cancel] = WithCancel(Context::Background());
    s.stop = cancel;
    // Started inside the side's namespace: the websocket and its read task
    // stay there.
    ASSERT_TRUE(pair.managers().In(
        i, [&, c = ctx] { s.run = std::thread([client = s.client, c] { client->Run(c, kNetwork); }); }));
  }
  for (int i = 0; i < 300 && countEvents(events, "open") < 2; i++) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(countEvents(events, "open"), 2u) << standin.Output();

  ASSERT_TRUE(pair.Connect(30s, /*startPeers=*/false));
  auto& net = (*lab)->Netns();
  for (size_t i = 0; i < 2; i++) {
    auto ping = net.Exec(pair.side(i).ns, testsupport::kPingProgram,
                         {"-c", "3", "-i", "0.2", "-w", "20", "-q", pair.side(1 - i).tunnelIp});
    ASSERT_TRUE(ping) << ping.error().Text();
    auto get = pair.side(i).dev->IpcGet().value();
    EXPECT_NE(get.find("endpoint=ice://"), std::string::npos) << get;
    EXPECT_NE(get.find("endpoint=" + pair.Endpoint(i) + "\n"), std::string::npos) << get;
  }

  std::vector<json> offers;
  for (const auto& e : signalLog(events)) {
    if (e["event"] == "message" && e["type"] == "offer") offers.push_back(e);
  }
  const std::string greater = std::max(pair.managers().key(0), pair.managers().key(1));
  ASSERT_EQ(offers.size(), 1u) << json(offers).dump();
  EXPECT_EQ(offers[0]["pk"], greater);
  EXPECT_EQ(offers[0]["delivered"], true);

  built->reset();  // the devices and managers before their signalling
  for (auto& s : signalling) s.stop();
  standin.Signal(SIGTERM);
  EXPECT_EQ(standin.Wait(), 0);
}

}  // namespace
}  // namespace holvane::ice
