// Our WireGuard devices on the daemon's stack of binds, in network
// namespaces: two of them with "ice://" endpoints across two
// endpoint-independent NATs, and one whose "ip:port" endpoint passes
// through the relay and ICE layers to a wireguard-go peer. Needs root.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "ice/bind_stack.h"
#include "testsupport/ice_devices.h"
#include "testsupport/programs.h"
#include "testsupport/wireguard_go.h"
#include "tun/linux_tun.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using testsupport::IceDevicePair;
using testsupport::kPingProgram;
using testsupport::Nat;
using testsupport::NatLab;

// A skip in SetUp also keeps the test body from running, so the bodies can rely on root and on the
// ping program.
class DevicesLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (!std::filesystem::exists(kPingProgram)) GTEST_SKIP() << kPingProgram << " is not installed";
  }
  // Three echo requests, 0.2 s apart. With iputils ping, a count together with "-w 20" means
  // waiting for three answers or 20 s, so a first packet lost while the tunnel comes up does not
  // fail the test.
  static Result<CommandOutput> ping(testsupport::NetnsLab& lab, const std::string& ns, const std::string& to) {
    return lab.Exec(ns, kPingProgram, {"-c", "3", "-i", "0.2", "-w", "20", "-q", to});
  }
};

TEST_F(DevicesLabTest, TwoDevicesPingOverIceAcrossEndpointIndependentNats) {
  NatLab::Options lo;
  lo.peers = {Nat::kEndpointIndependent, Nat::kEndpointIndependent};
  auto lab = NatLab::Build(lo);
  ASSERT_TRUE(lab) << lab.error().Text();
  IceDevicePair::Options o;
  o.managers.stunServers = {NatLab::StunURL()};
  // Declared after the lab and so destroyed before it: the devices go while their namespaces still
  // exist.
  auto built = IceDevicePair::Build((*lab)->Netns(), (*lab)->peer(0).ns, (*lab)->peer(1).ns, o);
  ASSERT_TRUE(built) << built.error().Text();
  auto& pair = **built;
  ASSERT_TRUE(pair.Connect(30s));

  auto& net = (*lab)->Netns();
  auto there = ping(net, pair.side(0).ns, pair.side(1).tunnelIp);
  ASSERT_TRUE(there) << there.error().Text();
  auto back = ping(net, pair.side(1).ns, pair.side(0).tunnelIp);
  ASSERT_TRUE(back) << back.error().Text();

  for (size_t i = 0; i < 2; i++) {
    auto get = pair.side(i).dev->IpcGet();
    ASSERT_TRUE(get);
    // The newline in the search text makes the whole value match, not just its beginning. Each
    // device must still name its peer by the ICE endpoint after traffic has flowed.
    EXPECT_NE(get->find("endpoint=" + pair.Endpoint(i) + "\n"), std::string::npos) << *get;
    EXPECT_TRUE(pair.Endpoint(i).starts_with("ice://"));
    auto s = pair.managers().side(i).mgr->Stats();
    EXPECT_GT(s.SentPackets, 0u);
    EXPECT_GT(s.RecvPackets, 0u);
  }
  // Behind the two NATs the path is the routers' public addresses.
  const std::string greater =
      pair.managers().key(0) > pair.managers().key(1) ? pair.managers().key(0) : pair.managers().key(1);
  auto offers = pair.managers().hub().Sent("offer");
  // One offer in the whole run, from the side whose key text compares greater: the two sides must
  // not both offer.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].From, greater);
}

TEST_F(DevicesLabTest, AnAddressEndpointPassesThroughTheStackToWireguardGo) {
  testsupport::NetnsLab lab("hig");
  auto nsOurs = lab.Add("O"), nsTheirs = lab.Add("T");
  ASSERT_TRUE(nsOurs && nsTheirs);
  ASSERT_TRUE(lab.Link(*nsOurs, "172.31.7.1/24", *nsTheirs, "172.31.7.2/24"));
  auto theirs = testsupport::WireguardGo::Start(lab, *nsTheirs, lab.Name("g"));
  // Only a missing program skips the test; when it is installed and does not start, the next line
  // fails.
  if (!theirs && !std::filesystem::exists(testsupport::kWireguardGoProgram)) GTEST_SKIP() << theirs.error().Text();
  ASSERT_TRUE(theirs) << theirs.error().Text();
  auto ourKeys = wg::GenerateKeyPair().value(), theirKeys = wg::GenerateKeyPair().value();
  ASSERT_TRUE((*theirs)->Configure(theirKeys, 51820, ourKeys.Public, "10.67.0.1/32", ""));
  ASSERT_TRUE((*theirs)->Up("10.67.0.2/24", 1280));

  auto hub = testsupport::MemorySignalHub::Create();
  auto mgr = NewManager(Base64Encode(ourKeys.Public), {}, hub->Join("ours"), nullptr, nullptr, [](std::string_view) {});
  auto relays = std::make_shared<derp::Manager>(derp::GenerateNodeKey().value(), nullptr);
  std::unique_ptr<wireguard::Device> dev;
  const std::string ifname = lab.Name("o");
  // Sockets and interfaces belong to the network namespace of the thread that creates them, so the
  // tun and the device are made and brought up inside ours.
  ASSERT_TRUE(testsupport::RunInNetns(*nsOurs, [&] {
    auto tun = tun::LinuxTun::Create(ifname, 1280);
    ASSERT_TRUE(tun) << tun.error().Text();
    dev = wireguard::Device::Create(std::shared_ptr<tun::Device>(std::move(*tun)), NewBindStack(relays, mgr), {});
    // Order matters in this text: "public_key" begins a peer, and the lines after it belong to
    // that peer. Keys are in hex here, while the manager above takes ours in base64.
    ASSERT_TRUE(dev->IpcSet("private_key=" + HexEncode(ourKeys.Private) + "\nlisten_port=51821\npublic_key=" +
                            HexEncode(theirKeys.Public) + "\nallowed_ip=10.67.0.2/32\nendpoint=172.31.7.2:51820\n"));
    ASSERT_TRUE(dev->Up());
  }));
  // An ASSERT inside the lambda returns from the lambda alone and the test goes on, so a tun that
  // could not be made would otherwise lead to a null device below.
  ASSERT_TRUE(dev);
  ASSERT_TRUE(lab.Ip(*nsOurs, {"addr", "add", "10.67.0.1/24", "dev", ifname}));

  auto there = ping(lab, *nsOurs, "10.67.0.2");
  EXPECT_TRUE(there) << there.error().Text();
  auto back = ping(lab, *nsTheirs, "10.67.0.1");
  EXPECT_TRUE(back) << back.error().Text();
  EXPECT_NE(dev->IpcGet().value().find("endpoint=172.31.7.2:51820\n"), std::string::npos);
  // Failed sends are added in, so that even an attempt to send through the ICE manager shows.
  EXPECT_EQ(mgr->Stats().SentPackets + mgr->Stats().SendErrors, 0u) << "nothing went to the ICE manager";
  // The device goes first, because its bind stack was built on the manager closed next.
  dev->Close();
  (void)mgr->Close();
}

}  // namespace
}  // namespace holvane::ice
