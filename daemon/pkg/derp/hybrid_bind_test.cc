// The DERP endpoint text and the hybrid bind over an in-memory inner bind.
#include "derp/hybrid_bind.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "derp/constants.h"
#include "testsupport/derp_relay.h"
#include "wireguard/memory_bind.h"

namespace holvane::derp {
namespace {

using namespace std::chrono_literals;
using wireguard::EndpointPtr;

const std::string kKey = "nodekey:" + std::string(64, 'a');

TEST(EndpointText, RoundTripsAndRefusesMalformedTexts) {
  // "~~~" has "+" in standard base64: the URL-safe form must not.
  for (std::string url : {"https://relay.example:443/derp", "http://127.0.0.1:3340/derp?~~~", "h"}) {
    auto text = EndpointString(url, kKey).value();
    EXPECT_EQ(text.substr(0, 7), "derp://");
    EXPECT_EQ(text.find_first_of("+=", 7), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 65), "/" + std::string(64, 'a'));
    auto ep = ParseEndpointString(text).value();
    EXPECT_EQ(ep->RelayURL(), url);
    EXPECT_EQ(ep->NodeKey(), kKey);
    EXPECT_EQ(ep->DstToString(), text);
    EXPECT_EQ(ep->DstToBytes(), text);
    EXPECT_FALSE(ep->DstIP().Valid());
  }
  // Whatever text was parsed is what the endpoint writes back, case and all.
  std::string upper = "derp://aA/" + std::string(64, 'B');
  EXPECT_EQ(ParseEndpointString(upper).value()->DstToString(), upper);
  // The source of a received datagram has no text of its own.
  EXPECT_EQ(Endpoint("http://r/derp", kKey).DstToString(), EndpointString("http://r/derp", kKey).value());
  EXPECT_EQ(Endpoint("http://r/derp", "nodekey:").DstToString(), "");

  const std::pair<std::string, std::string> badKeys[] = {
      {"", "derp relay URL required"},
      {"nodekey:", "derp node key must have nodekey: prefix"},
      {std::string(64, 'a'), "derp node key must have nodekey: prefix"},
  };
  for (const auto& [key, want] : badKeys) {
    EXPECT_EQ(EndpointString(key.empty() ? "" : "http://r/derp", key.empty() ? kKey : key).error().Text(), want);
  }
  const std::pair<const char*, const char*> badTexts[] = {
      {"127.0.0.1:51820", "not a derp endpoint"},
      {"ice://abc", "not a derp endpoint"},
      {"derp://aHR0cA", "malformed derp endpoint"},
      {"derp:///aaaa", "malformed derp endpoint"},
      {"derp://aHR0cA/", "malformed derp endpoint"},
      {"derp://aH+0/aaaa", "decode derp relay URL: illegal base64 data at input byte 2"},
      {"derp://aHR0c/aaaa", "decode derp relay URL: illegal base64 data at input byte 5"},
  };
  for (const auto& [text, want] : badTexts) EXPECT_EQ(ParseEndpointString(text).error().Text(), want) << text;
}

class HybridBindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }

  std::shared_ptr<wireguard::MemoryNetwork> net = wireguard::MemoryNetwork::Create();
  std::shared_ptr<wireguard::MemoryBind> innerA = net->NewBind(IpAddr::Parse("10.0.0.1").value());
  std::shared_ptr<wireguard::MemoryBind> innerB = net->NewBind(IpAddr::Parse("10.0.0.2").value());
  NodePrivate privA = GenerateNodeKey().value();
  std::shared_ptr<Manager> mgr = std::make_shared<Manager>(privA, nullptr, LocalRelays::kAllow);
  std::shared_ptr<HybridBind> bind = std::make_shared<HybridBind>(innerA, mgr);
};

TEST_F(HybridBindTest, RelayTextsAreOursAndEverythingElseIsTheInnerBinds) {
  auto relayed = bind->ParseEndpoint("derp://aHR0cA/" + std::string(64, 'c')).value();
  ASSERT_NE(dynamic_cast<const Endpoint*>(relayed.get()), nullptr);
  auto udp = bind->ParseEndpoint("10.0.0.2:51820").value();
  EXPECT_EQ(udp->DstToString(), "10.0.0.2:51820");
  EXPECT_EQ(dynamic_cast<const Endpoint*>(udp.get()), nullptr);
  // A malformed relay text gets the inner bind's error.
  std::string malformed = "derp://nothing-after";
  EXPECT_EQ(bind->ParseEndpoint(malformed).error().Text(), innerA->ParseEndpoint(malformed).error().Text());

  // Datagrams to the inner bind's endpoints go there, the whole batch.
  auto openedA = bind->Open(0).value();
  EXPECT_EQ(openedA.receivers.size(), 2u);  // the inner bind's and the relay's
  auto openedB = innerB->Open(0).value();
  auto toB = bind->ParseEndpoint("10.0.0.2:" + std::to_string(openedB.port)).value();
  std::vector<uint8_t> one = {1}, two = {2, 2};
  std::span<const uint8_t> batch[] = {one, two};
  ASSERT_TRUE(bind->Send(batch, *toB));
  for (const auto& want : {one, two}) {
    std::vector<uint8_t> buf(100);
    EndpointPtr from;
    ASSERT_TRUE(wireguard::ReceiveOne(openedB.receivers[0], buf, from));
    EXPECT_EQ(buf, want);
  }

  HybridBind noManager(innerB, nullptr);
  EXPECT_EQ(noManager.Send(batch, *relayed).error().Text(), "derp endpoint configured but derp manager is nil");
}

TEST_F(HybridBindTest, ABatchStopsAtItsFirstFailureAndSkipsEmptyBuffers) {
  testsupport::DerpRelay relay;
  NodePrivate privB = GenerateNodeKey().value();
  Manager receiver(privB, nullptr, LocalRelays::kAllow);
  std::vector<uint8_t> hi = {7};
  ASSERT_TRUE(receiver.Send(Context::Background(), relay.URL(), receiver.PublicKeyString(), hi));  // to itself: joins
  ASSERT_TRUE(receiver.Recv().Pop(Context::Background()));

  auto to = bind->ParseEndpoint(EndpointString(relay.URL(), receiver.PublicKeyString()).value()).value();
  std::vector<uint8_t> empty, first = {1}, tooLarge(kMaxPacketSize + 1), last = {3};
  std::span<const uint8_t> batch[] = {empty, first, tooLarge, last};
  auto sent = bind->Send(batch, *to);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "derp send: packet of 65537 bytes is over the limit of 65536");
  std::span<const uint8_t> fine[] = {empty, last};
  ASSERT_TRUE(bind->Send(fine, *to));

  // Exactly the first and the last arrive: nothing after the failure.
  auto deadline = [] { return std::chrono::steady_clock::now() + 30s; };
  EXPECT_EQ(receiver.Recv().PopUntil(Context::Background(), deadline())->Data, first);
  EXPECT_EQ(receiver.Recv().PopUntil(Context::Background(), deadline())->Data, last);
  Stats s = mgr->Stats();
  EXPECT_EQ(s.SentPackets, 2u);
  EXPECT_EQ(s.SendErrors, 1u);
}

TEST_F(HybridBindTest, ReceivesRelayedDatagramsUntilClosedAndAgainAfterOpen) {
  auto opened = bind->Open(0).value();
  auto fn = opened.receivers.back();
  const std::string source = "nodekey:" + std::string(64, 'b');
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{source, "http://r/derp", {4, 5, 6}}));
  std::vector<uint8_t> buf(1500);
  EndpointPtr from;
  ASSERT_EQ(wireguard::ReceiveOne(fn, buf, from).value(), 1u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(from->DstToString(), EndpointString("http://r/derp", source).value());

  // A buffer too short loses the datagram: it is not handed out later.
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{source, "http://r/derp", std::vector<uint8_t>(100)}));
  std::vector<uint8_t> small(99);
  auto tooShort = wireguard::ReceiveOne(fn, small, from);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(ErrnoOf(tooShort.error()), EMSGSIZE);
  EXPECT_EQ(tooShort.error().Text(), "message too long");
  EXPECT_EQ(mgr->Recv().Size(), 0u);

  // Close wakes a waiting receive; after it every call fails at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(bind->Close());
  });
  buf.resize(1500);
  auto woken = wireguard::ReceiveOne(fn, buf, from);
  closer.join();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().Is(wireguard::kErrNetClosed));
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{source, "http://r/derp", {8}}));
  EXPECT_TRUE(wireguard::ReceiveOne(fn, buf, from).error().Is(wireguard::kErrNetClosed));

  // Open again: the waiting datagram comes through.
  auto reopened = bind->Open(0).value();
  ASSERT_EQ(wireguard::ReceiveOne(reopened.receivers.back(), buf, from).value(), 1u);
  EXPECT_EQ(buf, std::vector<uint8_t>{8});
  ASSERT_TRUE(bind->Close());
}

// A peer whose direct path came into use is suppressed while datagrams it
// sent over the relay still wait in the queue: they are dropped when the
// device would read them (they would roam the peer back to the relay),
// and the others' come through in order.
TEST_F(HybridBindTest, WhatWaitsFromANewlySuppressedSourceIsDroppedOnHandOver) {
  auto opened = bind->Open(0).value();
  auto fn = opened.receivers.back();
  const std::string direct = "nodekey:" + std::string(64, 'd'), relayed = "nodekey:" + std::string(64, 'e');
  for (const auto& [source, byte] : {std::pair{direct, 1}, {relayed, 2}, {direct, 3}, {relayed, 4}, {direct, 5}}) {
    ASSERT_TRUE(mgr->Recv().TryPush(Packet{source, "http://r/derp", {static_cast<uint8_t>(byte)}}));
  }
  mgr->SetSuppressed(direct, true);
  std::vector<uint8_t> buf(1500);
  EndpointPtr from;
  for (uint8_t want : {2, 4}) {
    buf.resize(1500);
    ASSERT_EQ(wireguard::ReceiveOne(fn, buf, from).value(), 1u);
    EXPECT_EQ(buf, std::vector<uint8_t>{want});
    EXPECT_EQ(from->DstToString(), EndpointString("http://r/derp", relayed).value());
  }
  EXPECT_EQ(mgr->Recv().Size(), 1u);  // the last one, not yet looked at
  EXPECT_EQ(mgr->Stats().SuppressedPackets, 2u);

  // Lifted again, its datagrams come through: the waiting one first.
  mgr->SetSuppressed(direct, false);
  ASSERT_TRUE(mgr->Recv().TryPush(Packet{direct, "http://r/derp", {6}}));
  for (uint8_t want : {5, 6}) {
    buf.resize(1500);
    ASSERT_EQ(wireguard::ReceiveOne(fn, buf, from).value(), 1u);
    EXPECT_EQ(buf, std::vector<uint8_t>{want});
  }
  EXPECT_EQ(mgr->Stats().SuppressedPackets, 2u);
  ASSERT_TRUE(bind->Close());
}

}  // namespace
}  // namespace holvane::derp
