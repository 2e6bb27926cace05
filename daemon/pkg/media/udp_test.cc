#include "media/udp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/constants.h"
#include "media/testing.h"

namespace holvane::media {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

TEST(BindVoiceUDP, Errors) {
  auto invalid = BindVoiceUDP(IpAddr());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "media: invalid VPN address");

  // TEST-NET-3: an address this machine does not have.
  auto foreign = BindVoiceUDP(IpAddr::Parse("203.0.113.77").value_or(IpAddr()));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().Text().starts_with("media: bind 203.0.113.77:45820: ")) << foreign.error().Text();

  auto pair = testing::BindLoopbackPair();
  auto again = BindVoiceUDP(pair.A);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "media: bind " + pair.A.String() + ":45820: address already in use");
}

TEST(UDP, DatagramsCarryTheSendersAddress) {
  auto pair = testing::BindLoopbackPair();
  ASSERT_TRUE(pair.ConnA->WriteToUDPAddrPort(Bytes("hello"), {pair.B, kVoicePort}).has_value());
  std::vector<uint8_t> buf(16);
  auto r = pair.ConnB->ReadFromUDPAddrPort(Context::Background(), buf).value();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.first), Bytes("hello"));
  EXPECT_EQ(r.second.Addr, pair.A);
  EXPECT_EQ(r.second.Port, kVoicePort);
}

// A blocked read must end when the socket closes or the context ends:
// close() alone does not wake a thread blocked on a socket on Linux.
TEST(UDP, BlockedReadEndsOnCloseAndOnCancel) {
  for (bool byClose : {true, false}) {
    auto pair = testing::BindLoopbackPair();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto reading = std::async(std::launch::async, [&, ctx = ctx] {
      std::vector<uint8_t> buf(16);
      return pair.ConnA->ReadFromUDPAddrPort(ctx, buf);
    });
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    if (byClose) {
      ASSERT_TRUE(pair.ConnA->Close().has_value());
    } else {
      cancel();
    }
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << (byClose ? "close" : "cancel");
    auto r = reading.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(byClose ? kErrConnClosed : kErrCanceled)) << r.error().Text();
    cancel();
  }
}

TEST(UDP, ClosedSocketRefusesEverything) {
  auto pair = testing::BindLoopbackPair();
  ASSERT_TRUE(pair.ConnA->Close().has_value());
  ASSERT_TRUE(pair.ConnA->Close().has_value());
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(pair.ConnA->ReadFromUDPAddrPort(Context::Background(), buf).error().Is(kErrConnClosed));
  EXPECT_TRUE(pair.ConnA->WriteToUDPAddrPort(Bytes("x"), {pair.B, kVoicePort}).error().Is(kErrConnClosed));
  // The address is free again.
  EXPECT_TRUE(BindVoiceUDP(pair.A).has_value());
}

// A pair's addresses stay its own while it lives, its sockets closed or
// not: an engine can bind them again (tests of other processes claim
// blocks the same way, and skip this one).
TEST(UDP, ALoopbackPairKeepsItsAddressesWhenItsSocketsClose) {
  auto first = testing::BindLoopbackPair();
  for (auto* c : {&first.ConnA, &first.ConnB, &first.ConnC}) ASSERT_TRUE((*c)->Close().has_value());
  auto second = testing::BindLoopbackPair();
  EXPECT_NE(second.A.String(), first.A.String());
  EXPECT_TRUE(BindVoiceUDP(first.A).has_value());
}

}  // namespace
}  // namespace holvane::media
