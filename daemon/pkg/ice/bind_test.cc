// The ICE bind over an in-memory inner bind, and the daemon's whole stack:
// which texts are whose, sending to a peer without a connection, and the
// receive function's closing, reopening and short buffers.
#include "ice/bind.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "derp/endpoint.h"
#include "ice/bind_stack.h"
#include "testsupport/memory_signal.h"
#include "wireguard/memory_bind.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using wireguard::EndpointPtr;
using wireguard::ReceiveOne;

const std::string kPeer = Base64Encode(std::string(32, '\x10'));

class BindTest : public ::testing::Test {
 protected:
  std::shared_ptr<wireguard::MemoryNetwork> net = wireguard::MemoryNetwork::Create();
  std::shared_ptr<wireguard::MemoryBind> inner = net->NewBind(IpAddr::Parse("10.0.0.1").value());
  std::shared_ptr<testsupport::MemorySignalHub> hub = testsupport::MemorySignalHub::Create();
  std::shared_ptr<Manager> mgr = NewManager(Base64Encode(std::string(32, '\x90')), {}, hub->Join("self"), nullptr,
                                            nullptr, [](std::string_view) {});
  std::shared_ptr<Bind> bind = std::make_shared<Bind>(inner, mgr);

  void TearDown() override {
    (void)bind->Close();
    (void)mgr->Close();
  }
};

TEST_F(BindTest, IceTextsAreOursAndEverythingElseIsTheInnerBinds) {
  const std::string text = EndpointString(kPeer).value();
  auto ep = bind->ParseEndpoint(text).value();
  auto* direct = dynamic_cast<const Endpoint*>(ep.get());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->PeerPublicKey(), kPeer);
  EXPECT_EQ(ep->DstToString(), text);

  // Malformed "ice://" texts and everything else get the inner bind's answer.
  for (const std::string& other :
       std::vector<std::string>{"10.0.0.2:51820", "[2001:db8::1]:51820", "ice://abc", "ice:/" + text.substr(6),
                                "ice://" + Base64RawURLEncode(std::string(31, 'k'))}) {
    auto got = bind->ParseEndpoint(other);
    auto want = inner->ParseEndpoint(other);
    ASSERT_EQ(got.has_value(), want.has_value()) << other;
    if (got) {
      EXPECT_EQ(dynamic_cast<const Endpoint*>(got->get()), nullptr) << other;
      EXPECT_EQ((*got)->DstToString(), (*want)->DstToString());
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << other;
    }
  }

  // The daemon's stack reads "derp://" first, then "ice://", then UDP.
  auto stack = NewBindStack(std::make_shared<derp::Manager>(derp::GenerateNodeKey().value(), nullptr), mgr);
  auto relayed = stack->ParseEndpoint("derp://aHR0cA/" + std::string(64, 'c')).value();
  EXPECT_NE(dynamic_cast<const derp::Endpoint*>(relayed.get()), nullptr);
  EXPECT_NE(dynamic_cast<const Endpoint*>(stack->ParseEndpoint(text).value().get()), nullptr);
  EXPECT_EQ(stack->ParseEndpoint("192.0.2.7:51820").value()->DstToString(), "192.0.2.7:51820");
  EXPECT_EQ(stack->ParseEndpoint("ice://abc").error().Text(),
            std::make_shared<wireguard::UdpBind>()->ParseEndpoint("ice://abc").error().Text());
}

TEST_F(BindTest, SendsToTheInnerBindOrThroughTheManager) {
  auto openedB = net->NewBind(IpAddr::Parse("10.0.0.2").value());
  auto portB = openedB->Open(0).value();
  ASSERT_TRUE(bind->Open(0));
  std::vector<uint8_t> empty, one = {1}, two = {2, 2};
  std::span<const uint8_t> batch[] = {empty, one, two};

  // UDP endpoints: the whole batch to the inner bind.
  auto udp = bind->ParseEndpoint("10.0.0.2:" + std::to_string(portB.port)).value();
  ASSERT_TRUE(bind->Send(batch, *udp));
  for (const auto& want : {empty, one, two}) {
    std::vector<uint8_t> buf(100);
    EndpointPtr from;
    ASSERT_TRUE(ReceiveOne(portB.receivers[0], buf, from));
    EXPECT_EQ(buf, want);
  }

  // An ICE endpoint without a connection fails at its first non-empty
  // buffer; nothing after it is tried.
  auto ice = bind->ParseEndpoint(EndpointString(kPeer).value()).value();
  auto sent = bind->Send(batch, *ice);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "ice peer " + kPeer.substr(0, 12) + " not connected");
  EXPECT_EQ(mgr->Stats().SendErrors, 1u);
  std::span<const uint8_t> none[] = {empty, empty};
  EXPECT_TRUE(bind->Send(none, *ice)) << "empty buffers are skipped";

  Bind noManager(net->NewBind(IpAddr::Parse("10.0.0.3").value()), nullptr);
  EXPECT_EQ(noManager.Send(batch, *ice).error().Text(), "ice endpoint configured but ice manager is nil");
  EXPECT_EQ(noManager.Open(0).value().receivers.size(), 1u) << "no receive function without a manager";
}

TEST_F(BindTest, ReceivesUntilClosedAndAgainAfterOpen) {
  auto opened = bind->Open(0).value();
  ASSERT_EQ(opened.receivers.size(), 2u);  // the inner bind's and ours
  auto fn = opened.receivers.back();
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{kPeer, {4, 5, 6}}));
  std::vector<uint8_t> buf(1500);
  EndpointPtr from;
  ASSERT_EQ(ReceiveOne(fn, buf, from).value(), 1u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(from->DstToString(), EndpointString(kPeer).value());
  EXPECT_EQ(dynamic_cast<const Endpoint*>(from.get())->PeerPublicKey(), kPeer);

  // A buffer too short loses the datagram; so do empty buffers.
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{kPeer, std::vector<uint8_t>(100)}));
  std::vector<uint8_t> small(99);
  auto tooShort = ReceiveOne(fn, small, from);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(ErrnoOf(tooShort.error()), EMSGSIZE);
  EXPECT_EQ(tooShort.error().Text(), "message too long");
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{kPeer, {1}}));
  EXPECT_EQ(fn({}, {}, {}).error().Text(), "ice receive called with empty buffers");
  EXPECT_EQ(mgr->Recv().Size(), 0u);

  // Close wakes a waiting receive; after it every call fails at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(bind->Close());
  });
  buf.resize(1500);
  auto woken = ReceiveOne(fn, buf, from);
  closer.join();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().Is(wireguard::kErrNetClosed));
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{kPeer, {8}}));
  EXPECT_TRUE(ReceiveOne(fn, buf, from).error().Is(wireguard::kErrNetClosed));

  // Open again: the waiting datagram comes through.
  auto reopened = bind->Open(0).value();
  ASSERT_EQ(ReceiveOne(reopened.receivers.back(), buf, from).value(), 1u);
  EXPECT_EQ(buf, std::vector<uint8_t>{8});

  // The manager's Close ends a waiting receive although the bind is open.
  std::thread mgrCloser([&] {
    std::this_thread::sleep_for(50ms);
    (void)mgr->Close();
  });
  buf.resize(1500);
  auto ended = ReceiveOne(reopened.receivers.back(), buf, from);
  mgrCloser.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(wireguard::kErrNetClosed));
  // And so does every later Open of the bind.
  ASSERT_TRUE(bind->Close());
  auto afterMgr = bind->Open(0).value();
  EXPECT_TRUE(ReceiveOne(afterMgr.receivers.back(), buf, from).error().Is(wireguard::kErrNetClosed));
}

}  // namespace
}  // namespace holvane::ice
