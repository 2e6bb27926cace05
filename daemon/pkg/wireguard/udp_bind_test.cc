// The native UDP bind over loopback: batches both ways on IPv4 and IPv6,
// runs of equal datagrams sent as one,
// endpoint texts, waking a blocked receiver on Close, reopening, and a port
// in use.
#include "wireguard/udp_bind.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sys_error.h"

namespace holvane::wireguard {
namespace {

struct Received {
  std::vector<std::string> payloads;
  std::vector<std::string> from;
};

Received receiveSome(ReceiveFunc& fn, size_t want) {
  Received out;
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : store) bufs.emplace_back(s);
  std::vector<size_t> sizes(8);
  std::vector<EndpointPtr> eps(8);
  while (out.payloads.size() < want) {
    auto n = fn(bufs, sizes, eps);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) {
      out.payloads.emplace_back(reinterpret_cast<char*>(store[i].data()), sizes[i]);
      out.from.push_back(eps[i]->DstToString());
    }
  }
  return out;
}

TEST(UdpBindTest, BatchesBothFamilies) {
  UdpBind a, b;
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  ASSERT_EQ(ob->receivers.size(), 2u) << "one receiver per address family";
  ASSERT_NE(oa->port, 0);
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto to = b.ParseEndpoint(host + ":" + std::to_string(ob->port));
    ASSERT_TRUE(to);
    std::string m1 = "first", m2 = "second", m3(1400, 'x');
    std::span<const uint8_t> bufs[] = {{reinterpret_cast<const uint8_t*>(m1.data()), m1.size()},
                                       {reinterpret_cast<const uint8_t*>(m2.data()), m2.size()},
                                       {reinterpret_cast<const uint8_t*>(m3.data()), m3.size()}};
    ASSERT_TRUE(a.Send(bufs, **to));
    auto& fn = ob->receivers[host == "[::1]" ? 1 : 0];
    auto got = receiveSome(fn, 3);
    ASSERT_EQ(got.payloads.size(), 3u);
    EXPECT_EQ(got.payloads[0], m1);
    EXPECT_EQ(got.payloads[2], m3);
    EXPECT_EQ(got.from[0], host + ":" + std::to_string(oa->port));
  }
  (void)a.Close();
  (void)b.Close();
}

// Runs of equal datagrams leave as one send where the kernel allows it
// (gso) and one by one otherwise, and arrive joined (gro) or one by one;
// either way each is received whole, in order, a shorter one ending a run.
TEST(UdpBindTest, RunsOfEqualDatagramsArriveOneByOne) {
  std::vector<std::string> msgs;
  for (size_t size : {1000, 1000, 1000, 400, 1000, 1000, 1200, 1200, 300, 300, 300}) {
    for (int i = 0; i < (size == 1000 ? 12 : 1); i++) {
      msgs.push_back(std::string(size, static_cast<char>('a' + msgs.size() % 26)));
    }
  }
  for (auto [gso, gro] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
    SCOPED_TRACE(std::string(gso ? "gso" : "no gso") + (gro ? ", gro" : ", no gro"));
    UdpBind a(gso, gro), b(gso, gro);
    auto oa = a.Open(0);
    auto ob = b.Open(0);
    ASSERT_TRUE(oa && ob);
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
      auto to = b.ParseEndpoint(host + ":" + std::to_string(ob->port));
      ASSERT_TRUE(to);
      std::vector<std::span<const uint8_t>> bufs;
      for (const auto& m : msgs) bufs.emplace_back(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      ASSERT_TRUE(a.Send(bufs, **to));
      auto got = receiveSome(ob->receivers[host == "[::1]" ? 1 : 0], msgs.size());
      EXPECT_EQ(got.payloads, msgs);
    }
    (void)a.Close();
    (void)b.Close();
  }
}

TEST(UdpBindTest, CloseWakesReceiverAndBindReopens) {
  UdpBind b;
  auto o = b.Open(0);
  ASSERT_TRUE(o);
  uint16_t port = o->port;
  Result<size_t> result = 0;
  std::thread t([&] {
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1];
    EndpointPtr eps[1];
    result = o->receivers[0](bufs, sizes, eps);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b.Close());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrNetClosed));
  // Sending on a closed bind fails the same way.
  auto ep = b.ParseEndpoint("127.0.0.1:9");
  std::span<const uint8_t> none[] = {{}};
  EXPECT_TRUE(b.Send(none, **ep).error().Is(kErrNetClosed));

  // The same port again after Close; a second bind cannot have it.
  auto again = b.Open(port);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->port, port);
  UdpBind other;
  auto taken = other.Open(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(ErrnoOf(taken.error()), EADDRINUSE);
  EXPECT_TRUE(b.SetMark(0));
}

TEST(UdpBindTest, EndpointText) {
  struct Case {
    const char* text;
    const char* want;  // DstToString, or null when it must fail
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:DB8:0::1]:7", "[2001:db8::1]:7"},
      {"[fe80::1%1]:7", "[fe80::1%1]:7"},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:", nullptr},
      {"2001:db8::1:80", nullptr},
      {"[192.0.2.1]:80", nullptr},
      {"host.example:80", nullptr},
      {"ice://abc", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = UdpEndpoint::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ep) << c.text;
    } else {
      ASSERT_TRUE(ep) << c.text;
      EXPECT_EQ((*ep)->DstToString(), c.want);
    }
  }
  auto ep = UdpEndpoint::Parse("127.0.0.1:51821");
  EXPECT_EQ((*ep)->DstToBytes(), std::string("\x7f\x00\x00\x01\xca\x6d", 6));
  EXPECT_EQ((*ep)->DstIP().String(), "127.0.0.1");
  EXPECT_EQ((*ep)->SrcToString(), "");
}

}  // namespace
}  // namespace holvane::wireguard
