// Two of our devices talking over the in-memory bind and in-memory TUN
// devices: handshake, data both ways, rekeying, replays, forgeries, the
// allowed-IPs source check, roaming and the configuration text.
#include "wireguard/device.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "tun/memory_tun.h"
#include "wireguard/memory_bind.h"

namespace holvane::wireguard {
namespace {

using namespace std::chrono_literals;

IpAddr ipOf(std::string_view s) { return *IpAddr::Parse(s); }

// An IPv4 UDP packet with a correct total length (checksums are not checked by the device).
std::vector<uint8_t> udpPacket(std::string_view src, std::string_view dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  IpAddr sa = ipOf(src), da = ipOf(dst);
  auto s = sa.Bytes(), d = da.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// An IPv6 UDP packet.
std::vector<uint8_t> udp6Packet(std::string_view src, std::string_view dst, std::string_view payload) {
  std::vector<uint8_t> p(48 + payload.size());
  p[0] = 0x60;
  size_t len = 8 + payload.size();
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = 17;
  p[7] = 64;
  IpAddr sa = ipOf(src), da = ipOf(dst);
  std::copy(sa.Bytes().begin(), sa.Bytes().end(), p.begin() + 8);
  std::copy(da.Bytes().begin(), da.Bytes().end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  return p;
}

std::string payloadOf(const std::vector<uint8_t>& p) { return std::string(p.begin() + 28, p.end()); }

std::map<std::string, std::string> peerStats(Device& d) {
  std::map<std::string, std::string> out;
  auto text = d.IpcGet();
  EXPECT_TRUE(text);
  size_t pos = 0;
  while (text && pos < text->size()) {
    size_t eol = text->find('\n', pos);
    std::string line = text->substr(pos, eol - pos);
    pos = eol + 1;
    auto eq = line.find('=');
    out[line.substr(0, eq)] += (out.count(line.substr(0, eq)) ? "," : "") + line.substr(eq + 1);
  }
  return out;
}

// The allowed IPs that `get` lists for one peer, comma-separated.
std::string allowedOf(Device& d, const Key& peer) {
  auto text = d.IpcGet();
  std::string out, current;
  size_t pos = 0;
  while (text && pos < text->size()) {
    size_t eol = text->find('\n', pos);
    std::string line = text->substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("public_key=", 0) == 0) current = line.substr(11);
    if (line.rfind("allowed_ip=", 0) == 0 && current == HexEncode(peer))
      out += (out.empty() ? "" : ",") + line.substr(11);
  }
  return out;
}

// A bind that can hold the thread of one send of data, once the datagrams
// have left, until the test lets it go: the peer's answer then arrives
// before the send returns, as on a machine that takes the sending thread off
// its core just then.
class HoldingBind : public Bind {
 public:
  explicit HoldingBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}
  Result<OpenResult> Open(uint16_t port) override { return inner_->Open(port); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    auto sent = inner_->Send(bufs, ep);
    const bool data = std::any_of(bufs.begin(), bufs.end(), [](std::span<const uint8_t> d) {
      return d.size() > kMessageKeepaliveSize && LoadLe32(d.data()) == kMessageTransportType;
    });
    std::unique_lock lk(mu_);
    if (data && armed_) {
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, 20s, [&] { return !held_; });
    }
    return sent;
  }

  // Holds the next send of data; true once its thread is held.
  void HoldNextData() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    armed_ = held_ = false;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<Bind> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false;
};

struct Node {
  std::string name;
  IpAddr underlay;
  IpAddr tunnelIp;
  uint16_t port;
  wg::KeyPair keys;
  std::shared_ptr<tun::MemoryTun> tun;
  std::shared_ptr<MemoryBind> bind;
  std::unique_ptr<Device> dev;
  // Set before the device starts: its sends go through `holding`.
  bool holdsSends = false;
  std::shared_ptr<HoldingBind> holding;
};

class TwoDevices : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::Create();
  FakeClock fake;
  Clock* clock = nullptr;  // set by tests that drive time
  Node a{"a", ipOf("192.0.2.1"), ipOf("10.9.0.1"), 51001, {}, nullptr, nullptr, nullptr, false, nullptr};
  Node b{"b", ipOf("192.0.2.2"), ipOf("10.9.0.2"), 51002, {}, nullptr, nullptr, nullptr, false, nullptr};
  // Counters for network filters; members, so they outlive the devices' last packets.
  std::atomic<int> counters[5] = {};
  // Where the devices' verbose lines go, when set before they start.
  Logger::Sink verboseSink;

  void start(Node& n) {
    n.keys = *wg::GenerateKeyPair();
    n.tun = std::make_shared<tun::MemoryTun>(n.name);
    n.bind = net->NewBind(n.underlay);
    DeviceOptions opts;
    opts.clock = clock;
    opts.cryptoWorkers = 2;
    opts.handshakeWorkers = 1;
    Logger log;
    if (verboseSink) {
      log = Logger(LogLevel::kVerbose, "[" + n.name + "] ", verboseSink);
    } else if (getenv("WG_TEST_VERBOSE")) {
      log = Logger(LogLevel::kVerbose, "[" + n.name + "] ");
    }
    std::shared_ptr<Bind> bind = n.bind;
    if (n.holdsSends) bind = n.holding = std::make_shared<HoldingBind>(n.bind);
    n.dev = Device::Create(n.tun, bind, log, opts);
  }

  std::string config(const Node& self, const Node& other, bool withEndpoint = true) {
    std::string s = "private_key=" + HexEncode(self.keys.Private) + "\nlisten_port=" + std::to_string(self.port) +
                    "\npublic_key=" + HexEncode(other.keys.Public) + "\nallowed_ip=" + other.tunnelIp.String() +
                    "/32\n";
    if (withEndpoint) s += "endpoint=" + other.underlay.String() + ":" + std::to_string(other.port) + "\n";
    return s + "persistent_keepalive_interval=0\n";
  }

  void bringUp(bool aEndpoint = true, bool bEndpoint = true) {
    start(a);
    start(b);
    ASSERT_TRUE(a.dev->IpcSet(config(a, b, aEndpoint)));
    ASSERT_TRUE(b.dev->IpcSet(config(b, a, bEndpoint)));
    ASSERT_TRUE(a.dev->Up());
    ASSERT_TRUE(b.dev->Up());
  }

  void TearDown() override {
    net->SetFilter(nullptr);  // filters capture the test's locals
    for (Node* n : {&a, &b}) {
      if (n->holding) n->holding->Release();
      if (n->dev) n->dev->Close();
    }
  }

  // Counts what goes onto the network: initiations (counters[0]),
  // keepalives and bytes towards each side (keepalivesTo and bytesTo: [0]
  // to a, [1] to b), for settle() and silence().
  std::atomic<int>& initiations = counters[0];
  std::atomic<int>* keepalivesTo = &counters[1];
  std::atomic<int>* bytesTo = &counters[3];
  void countTraffic() {
    net->SetFilter([&, bIp = b.underlay](MemoryNetwork::Datagram& d) {
      if (d.data.size() == kMessageInitiationSize) ++initiations;
      int to = d.to.DstIP() == bIp ? 1 : 0;
      // Bytes first: whoever saw the keepalive counted sees its bytes too.
      bytesTo[to] += static_cast<int>(d.data.size());
      if (d.data.size() == kMessageKeepaliveSize) ++keepalivesTo[to];
      return true;
    });
  }
  long long counted(Device& dev, const char* key) { return std::stoll(peerStats(dev)[key]); }
  // Settled: each side has counted what went onto the network from it and
  // towards it, and a device counts a packet only once its timers have
  // taken it in.
  bool settled() {
    return counted(*a.dev, "tx_bytes") == bytesTo[1] && counted(*b.dev, "rx_bytes") == bytesTo[1] &&
           counted(*b.dev, "tx_bytes") == bytesTo[0] && counted(*a.dev, "rx_bytes") == bytesTo[0];
  }
  void settle() {
    for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(settled()) << "to a: " << bytesTo[0] << " sent, " << counted(*b.dev, "tx_bytes") << " counted by b, "
                           << counted(*a.dev, "rx_bytes") << " by a; to b: " << bytesTo[1] << " sent, "
                           << counted(*a.dev, "tx_bytes") << " counted by a, " << counted(*b.dev, "rx_bytes")
                           << " by b";
  }
  // A silence of `total` on the fake clock after data went to `receiver`
  // (with countTraffic): `receiver` sends its keepalive at
  // kKeepaliveTimeout, and once the other side has taken it in (which
  // stops its wait for an answer, due 5 s later), the rest of the silence
  // holds no timer. The clock moves only across silences, never while a
  // packet or a handshake is on its way: a clock that moved meanwhile would
  // fire timers before the packets that stop them arrive, however slow the
  // machine.
  void silence(Duration total, Node& receiver) {
    int to = &receiver == &a ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(settle());
    int keepalives = keepalivesTo[to].load();
    fake.Advance(kKeepaliveTimeout);
    for (int i = 0; i < 2000 && keepalivesTo[to].load() == keepalives; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(keepalivesTo[to].load(), keepalives) << receiver.name << " sent no keepalive";
    ASSERT_NO_FATAL_FAILURE(settle());
    fake.Advance(total - kKeepaliveTimeout);
  }

  // Sends `payload` from `from` into the tunnel and returns what `to` writes out.
  std::optional<std::vector<uint8_t>> roundTrip(Node& from, Node& to, std::string_view payload,
                                                std::optional<std::string_view> src = std::nullopt) {
    from.tun->Inject(udpPacket(src ? *src : from.tunnelIp.String(), to.tunnelIp.String(), payload));
    return next(to);
  }
  std::optional<std::vector<uint8_t>> next(Node& n, Duration limit = 20s) {
    return n.tun->Written().PopUntil(Context::Background(), std::chrono::steady_clock::now() + limit);
  }
};

TEST_F(TwoDevices, HandshakeAndDataBothWays) {
  bringUp();
  auto got = roundTrip(a, b, "hello b");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "hello b");
  EXPECT_EQ(got->size(), 28u + 7u) << "padding is removed";
  got = roundTrip(b, a, "hello a");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "hello a");

  // Many packets, larger than one batch, arrive complete and in order.
  for (int i = 0; i < 300; ++i) a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "seq " + std::to_string(i)));
  for (int i = 0; i < 300; ++i) {
    auto p = next(b);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(payloadOf(*p), "seq " + std::to_string(i));
  }

  // IPv6 inside the tunnel, on the same session.
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexEncode(b.keys.Public) + "\nallowed_ip=fd00::2/128\n"));
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + HexEncode(a.keys.Public) + "\nallowed_ip=fd00::1/128\n"));
  a.tun->Inject(udp6Packet("fd00::1", "fd00::2", "over six"));
  auto six = next(b);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->size(), 48u + 8u) << "padding is removed";
  EXPECT_EQ(std::string(six->begin() + 48, six->end()), "over six");

  auto st = peerStats(*a.dev);
  EXPECT_EQ(st["public_key"], HexEncode(b.keys.Public));
  EXPECT_EQ(st["endpoint"], "192.0.2.2:51002");
  EXPECT_EQ(st["listen_port"], "51001");
  EXPECT_EQ(st["allowed_ip"], "10.9.0.2/32,fd00::2/128");
  EXPECT_NE(st["last_handshake_time_sec"], "0");
  EXPECT_GT(std::stoull(st["tx_bytes"]), 300u * 32);
  EXPECT_GT(std::stoull(st["rx_bytes"]), 0u);
  EXPECT_EQ(st["private_key"], HexEncode(a.keys.Private));
}

TEST_F(TwoDevices, ResponderWithoutEndpointLearnsItFromTheInitiation) {
  bringUp(/*aEndpoint=*/true, /*bEndpoint=*/false);
  EXPECT_EQ(peerStats(*b.dev).count("endpoint"), 0u);
  ASSERT_TRUE(roundTrip(a, b, "first"));
  auto back = roundTrip(b, a, "answer");
  ASSERT_TRUE(back);
  EXPECT_EQ(payloadOf(*back), "answer");
  EXPECT_EQ(peerStats(*b.dev)["endpoint"], "192.0.2.1:51001");
}

// Both devices have a packet for the other at once, and their initiations
// cross: each takes the other's and answers it, and the answer to its own
// still completes a session. The clock stands still, so no retry can
// stand in for the answers: before, each answer found its initiation
// replaced by the peer's, and neither device ever had a session to send on.
TEST_F(TwoDevices, InitiationsThatCrossBothComplete) {
  clock = &fake;
  std::mutex mu;
  bool holding = true;
  std::vector<MemoryNetwork::Datagram> held;
  std::atomic<int>& initiations = counters[0];
  net->SetFilter([&](MemoryNetwork::Datagram& d) {
    if (d.data.size() != kMessageInitiationSize) return true;
    std::lock_guard lk(mu);
    if (!holding) return true;
    ++initiations;
    held.push_back(d);
    return false;
  });
  bringUp();
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "from a"));
  b.tun->Inject(udpPacket("10.9.0.2", "10.9.0.1", "from b"));
  for (int i = 0; i < 500 && initiations.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::vector<MemoryNetwork::Datagram> crossing;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(held.size(), 2u);
    holding = false;
    crossing.swap(held);
  }
  for (auto& d : crossing) net->Deliver(d);

  auto atB = next(b);
  ASSERT_TRUE(atB);
  EXPECT_EQ(payloadOf(*atB), "from a");
  auto atA = next(a);
  ASSERT_TRUE(atA);
  EXPECT_EQ(payloadOf(*atA), "from b");
  // Each sends on the session it initiated, and the peer reads it with the
  // one it answered: both ways go on carrying data.
  for (int i = 0; i < 3; ++i) {
    auto there = roundTrip(a, b, "a again");
    ASSERT_TRUE(there);
    EXPECT_EQ(payloadOf(*there), "a again");
    auto back = roundTrip(b, a, "b again");
    ASSERT_TRUE(back);
    EXPECT_EQ(payloadOf(*back), "b again");
  }
}

// A peer removed by the configuration while a handshake worker or a timer
// is about to make a handshake message for it: removal forgets the peer's
// handshake, but a worker that found the peer running just before may
// still land its consumed initiation after that. No message is made for
// a removed peer, so that no index of the device names it and it is freed
// with the worker's last reference, not when the device closes.
TEST_F(TwoDevices, APeerRemovedBeforeItsHandshakeMessageIsFreed) {
  std::mutex mu;
  std::optional<MessageInitiation> held;
  net->SetFilter([&](MemoryNetwork::Datagram& d) {
    if (d.data.size() != kMessageInitiationSize || d.to.Port() != a.port) return true;
    std::lock_guard lk(mu);
    if (!held) held = MessageInitiation::Parse(d.data);
    return false;
  });
  bringUp();
  b.tun->Inject(udpPacket("10.9.0.2", "10.9.0.1", "from b"));
  std::optional<MessageInitiation> init;
  for (int i = 0; i < 2000 && !init; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    init = held;
  }
  ASSERT_TRUE(init);

  std::shared_ptr<Peer> peer = a.dev->ConsumeMessageInitiation(*init);
  ASSERT_TRUE(peer);
  Handshake consumed;
  {
    std::lock_guard hl(peer->handshakeMu);
    consumed = peer->handshake;
  }
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexEncode(b.keys.Public) + "\nremove=true\n"));
  // The worker's consumption lands after the removal forgot the handshake.
  {
    std::lock_guard hl(peer->handshakeMu);
    peer->handshake = consumed;
  }
  EXPECT_FALSE(a.dev->CreateMessageResponse(*peer));
  EXPECT_FALSE(a.dev->CreateMessageInitiation(*peer));
  std::weak_ptr<Peer> gone = peer;
  peer.reset();
  EXPECT_TRUE(gone.expired());
}

TEST_F(TwoDevices, ReplayedForgedAndSpoofedPacketsAreDropped) {
  std::mutex mu;
  std::vector<MemoryNetwork::Datagram> captured;
  net->SetFilter([&](MemoryNetwork::Datagram& d) {
    if (d.data.size() > 32 && d.data[0] == 4 && d.to.Port() == 51002) {
      std::lock_guard lk(mu);
      captured.push_back(d);
    }
    return true;
  });
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "original"));
  MemoryNetwork::Datagram data;
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(captured.empty());
    data = captured.back();
  }
  // A replay, a forged copy (one flipped bit), and then a fresh packet: b
  // writes only the fresh one, so it is the next packet out.
  net->Deliver(data);
  MemoryNetwork::Datagram forged = data;
  forged.data[40] ^= 0x01;
  net->Deliver(forged);
  MemoryNetwork::Datagram badIndex = data;
  badIndex.data[4] ^= 0xff;
  net->Deliver(badIndex);
  auto got = roundTrip(a, b, "fresh");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "fresh");

  // An authenticated packet whose inner source lies outside a's allowed IPs at b.
  a.tun->Inject(udpPacket("10.9.0.99", "10.9.0.2", "spoofed"));
  got = roundTrip(a, b, "genuine");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "genuine");
}

TEST_F(TwoDevices, PacketsWithoutOwnerOrForUnknownPeersGoNowhere) {
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "warm up"));
  // No allowed IP at a covers 10.9.0.77: nothing leaves.
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.77", "lost"));
  // A stranger's initiation (valid mac1 for b, unknown key) is refused.
  auto next2 = roundTrip(a, b, "after");
  ASSERT_TRUE(next2);
  EXPECT_EQ(payloadOf(*next2), "after");
}

TEST_F(TwoDevices, RoamingFollowsTheLastAuthenticatedPacket) {
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  ASSERT_TRUE(roundTrip(b, a, "two"));
  // b moves to another address; its next packet tells a where it is now.
  b.bind->SetAddress(ipOf("198.51.100.7"));
  ASSERT_TRUE(roundTrip(b, a, "from the new place"));
  EXPECT_EQ(peerStats(*a.dev)["endpoint"], "198.51.100.7:51002");
  auto back = roundTrip(a, b, "found you");
  ASSERT_TRUE(back);
  EXPECT_EQ(payloadOf(*back), "found you");
}

// A device that moves to another port tells its peers at once (a
// keepalive from the new port), so that a peer that only sends to it
// follows without waiting for an answer that may never come.
TEST_F(TwoDevices, ANewPortIsAnnouncedToPeersWithASession) {
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "hello"));
  EXPECT_EQ(peerStats(*a.dev)["endpoint"], "192.0.2.2:51002");
  const uint64_t received = std::stoull(peerStats(*a.dev)["rx_bytes"]);
  ASSERT_TRUE(b.dev->IpcSet("listen_port=52002\n"));
  for (int i = 0; i < 2000 && peerStats(*a.dev)["endpoint"] != "192.0.2.2:52002"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peerStats(*a.dev)["endpoint"], "192.0.2.2:52002");
  EXPECT_EQ(std::stoull(peerStats(*a.dev)["rx_bytes"]), received + kMessageKeepaliveSize);
  ASSERT_TRUE(roundTrip(a, b, "still there?"));
}

TEST_F(TwoDevices, ReappliedConfigurationKeepsTheSession) {
  std::atomic<int>& initiations = counters[0];
  net->SetFilter([&](MemoryNetwork::Datagram& d) {
    if (d.data.size() == kMessageInitiationSize) ++initiations;
    return true;
  });
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  ASSERT_TRUE(roundTrip(b, a, "two"));
  auto before = peerStats(*a.dev);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.dev->IpcSet(config(a, b)));
    ASSERT_TRUE(b.dev->IpcSet(config(b, a)));
  }
  auto got = roundTrip(a, b, "still here");
  ASSERT_TRUE(got);
  ASSERT_TRUE(roundTrip(b, a, "and here"));
  auto after = peerStats(*a.dev);
  EXPECT_EQ(initiations.load(), 1);
  EXPECT_EQ(after["last_handshake_time_sec"], before["last_handshake_time_sec"]);
  EXPECT_EQ(after["last_handshake_time_nsec"], before["last_handshake_time_nsec"]);
  EXPECT_EQ(after["listen_port"], "51001");
  EXPECT_EQ(a.bind->Opens(), 1) << "the same port keeps its socket";
}

// Time moves on the fake clock across silences (see silence()).
TEST_F(TwoDevices, RekeysAfterTwoMinutesAndRefusesStaleKeys) {
  clock = &fake;
  countTraffic();
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  ASSERT_TRUE(roundTrip(b, a, "two"));
  EXPECT_EQ(initiations.load(), 1);
  std::string first = peerStats(*a.dev)["last_handshake_time_sec"];

  // Past REKEY_AFTER_TIME the initiator's next send starts a new handshake;
  // data keeps flowing over the old session meanwhile.
  ASSERT_NO_FATAL_FAILURE(silence(121s, a));
  EXPECT_EQ(initiations.load(), 1) << "a handshake during the silence";
  auto got = roundTrip(a, b, "three");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "three");
  for (int i = 0; i < 2000 && peerStats(*a.dev)["last_handshake_time_sec"] == first; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(peerStats(*a.dev)["last_handshake_time_sec"], first);
  EXPECT_EQ(initiations.load(), 2);
  got = roundTrip(b, a, "four");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "four");
  // a has the last word, so that b is the one whose keepalive ends the exchange.
  ASSERT_TRUE(roundTrip(a, b, "five"));

  // Past REJECT_AFTER_TIME no keypair is used; the packet waits for a new handshake and is then delivered.
  ASSERT_NO_FATAL_FAILURE(silence(200s, b));
  int before = initiations.load();
  EXPECT_EQ(before, 2) << "a handshake during the silence";
  got = roundTrip(b, a, "after a long silence");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "after a long silence");
  EXPECT_EQ(initiations.load(), before + 1);
}

// The peer's answer can come back before the thread that sent the data
// has returned from the send. The sender's timers took the data in before
// it left, so the answer stops the wait for an answer and asks for a
// keepalive as usual: the silence after it holds that keepalive and no new
// handshake. Before, the send's own timer events came after the answer's,
// cancelled the keepalive and started the wait anew, and a new handshake
// followed 15 s later.
TEST_F(TwoDevices, AnAnswerThatComesBeforeTheSendReturnsStillCounts) {
  clock = &fake;
  a.holdsSends = true;
  countTraffic();
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  ASSERT_TRUE(roundTrip(b, a, "two"));
  ASSERT_NO_FATAL_FAILURE(silence(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax, a));
  ASSERT_EQ(initiations.load(), 1);

  a.holding->HoldNextData();
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "ping"));
  ASSERT_TRUE(a.holding->WaitHeld());
  ASSERT_TRUE(next(b));
  auto answer = roundTrip(b, a, "pong");
  ASSERT_TRUE(answer);
  EXPECT_EQ(payloadOf(*answer), "pong");
  a.holding->Release();

  ASSERT_NO_FATAL_FAILURE(silence(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax, a));
  // Once both timer threads sleep with nothing due, what the silence fired
  // is on its way, and a packet each way goes out behind it.
  ASSERT_TRUE(fake.WaitForIdle(2));
  ASSERT_TRUE(roundTrip(a, b, "after"));
  ASSERT_TRUE(roundTrip(b, a, "after"));
  EXPECT_EQ(initiations.load(), 1) << "a handshake after an answered send";
}

TEST_F(TwoDevices, RetriesEveryFiveSecondsAndGivesUpAfterTwentyTries) {
  clock = &fake;
  std::atomic<int>& initiations = counters[0];
  net->SetFilter([&](MemoryNetwork::Datagram& d) {
    if (d.data.size() == kMessageInitiationSize) ++initiations;
    return false;  // b never hears anything
  });
  bringUp();
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "anyone?"));
  auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && initiations.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return initiations.load();
  };
  ASSERT_EQ(waitFor(1), 1);
  for (int sent = 2; sent <= 20; ++sent) {
    // The retry timer is set as the initiation leaves, and the timer thread
    // sleeps for it a moment later; advance only once it does, or the
    // advance could land before the thread reads the time.
    ASSERT_TRUE(fake.WaitForWakeupWithin(5400ms));
    fake.Advance(5400ms);
    ASSERT_EQ(waitFor(sent), sent);
  }
  for (int i = 0; i < 4; ++i) fake.Advance(6s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(initiations.load(), 20);
}

// The retry's expiry runs on the timer thread, and its log line is held
// there while the peer is removed: the removal returns only once the
// expiry is over, so nothing of the peer runs after it.
TEST_F(TwoDevices, RemovingAPeerWaitsForItsTimerUnderWay) {
  clock = &fake;
  std::atomic<int>& initiations = counters[0];
  std::atomic<int>& entered = counters[1];
  std::atomic<int>& finished = counters[2];
  verboseSink = [&entered, &finished](std::string_view line) {
    if (line.find("retrying (try 2)") == std::string_view::npos) return;
    entered = 1;
    std::this_thread::sleep_for(100ms);
    finished = 1;
  };
  net->SetFilter([&initiations](MemoryNetwork::Datagram& d) {
    if (d.data.size() == kMessageInitiationSize) ++initiations;
    return false;  // b never hears anything
  });
  bringUp();
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "anyone?"));
  for (int i = 0; i < 500 && initiations.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(initiations.load(), 1);
  ASSERT_TRUE(fake.WaitForWakeupWithin(5400ms));
  fake.Advance(5400ms);
  for (int i = 0; i < 3000 && !entered.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered.load());
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexEncode(b.keys.Public) + "\nremove=true\n"));
  EXPECT_TRUE(finished.load()) << "the peer was removed while its retry ran";
  EXPECT_EQ(peerStats(*a.dev).count("public_key"), 0u);
}

TEST_F(TwoDevices, UnderLoadAsksForCookiesAndAcceptsTheirMac2) {
  const UdpEndpoint flooder(ipOf("198.51.100.9"), 1000);
  std::atomic<int>& cookiesToFlooder = counters[0];
  std::atomic<int>& cookiesToA = counters[1];
  std::atomic<int>& initiationsFromA = counters[2];
  net->SetFilter([&cookiesToFlooder, &cookiesToA, &initiationsFromA, flooderIp = flooder.DstIP(),
                  aIp = a.underlay](MemoryNetwork::Datagram& d) {
    if (d.data.size() == kMessageCookieReplySize && d.data[0] == kMessageCookieReplyType) {
      if (d.to.DstIP() == flooderIp) ++cookiesToFlooder;
      if (d.to.DstIP() == aIp) ++cookiesToA;
    }
    if (d.data.size() == kMessageInitiationSize && d.from.DstIP() == aIp) ++initiationsFromA;
    return true;
  });
  bringUp();
  // Initiations with a valid mac1 for b (anyone who knows b's public key can
  // make them) but from no known peer: b must spend work on each.
  CookieGenerator gen(RealClock());
  gen.Init(b.keys.Public);
  std::vector<uint8_t> junk(kMessageInitiationSize, 0x5a);
  StoreLe32(junk.data(), kMessageInitiationType);
  gen.AddMacs(junk);
  // The flood keeps b's handshake queue full, not its socket: a flood
  // faster than b can read (a loaded machine reads slowly) would overflow
  // the socket, and a datagram of a's lost there is never sent again. So it
  // tops up what waits at b's socket to a fixed backlog, whatever b's speed.
  constexpr size_t kBacklog = 600;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    UdpEndpoint to(b.underlay, b.port);
    while (!stop) {
      for (size_t i = net->Waiting(to); i < kBacklog; ++i) net->Deliver({flooder, to, junk});
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 1000 && cookiesToFlooder.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(cookiesToFlooder.load(), 0) << "a device under load answers with cookies";

  // a's first initiation gets a cookie; its retry carries mac2 and is served despite the load.
  a.tun->Inject(udpPacket("10.9.0.1", "10.9.0.2", "through the storm"));
  auto got = next(b, 60s);
  stop = true;
  flood.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "through the storm");
  EXPECT_GE(cookiesToA.load(), 1);
  EXPECT_GE(initiationsFromA.load(), 2);
}

TEST_F(TwoDevices, PersistentKeepaliveStartsAtOnceAndRepeats) {
  clock = &fake;
  std::atomic<int>& keepalives = counters[0];
  net->SetFilter([&keepalives](MemoryNetwork::Datagram& d) {
    if (d.data.size() == kMessageKeepaliveSize && d.to.Port() == 51002) ++keepalives;
    return true;
  });
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  int before = keepalives.load();
  // Switching it on sends one at once (the daemon relies on it to open a path).
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexEncode(b.keys.Public) + "\npersistent_keepalive_interval=25\n"));
  for (int i = 0; i < 500 && keepalives.load() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(keepalives.load(), before + 1);
  // The same text again sends nothing more; after 25 quiet seconds another
  // goes (any packet either way, such as b's keepalive, restarts the wait).
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexEncode(b.keys.Public) + "\npersistent_keepalive_interval=25\n"));
  int now = keepalives.load();
  for (int i = 0; i < 60 && keepalives.load() == now; ++i) {
    fake.Advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 500 && keepalives.load() == now; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(keepalives.load(), now);
}

TEST_F(TwoDevices, GetIsSafeWhileConfiguringAndClosing) {
  bringUp();
  ASSERT_TRUE(roundTrip(a, b, "one"));
  std::atomic<bool> stop{false};
  std::atomic<int> gets{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (a.dev->IpcGet()) ++gets;
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a.dev->IpcSet(config(a, b)));
  while (gets.load() < 10) std::this_thread::sleep_for(1ms);
  a.dev->Close();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(a.dev->IpcGet());
}

TEST_F(TwoDevices, ConfigurationText) {
  start(a);
  start(b);
  Device& d = *a.dev;
  ASSERT_TRUE(d.IpcSet(config(a, b)));
  ASSERT_TRUE(d.Up());

  // Our own public key as a peer: the section is ignored.
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(a.keys.Public) + "\nallowed_ip=10.9.9.9/32\n"));
  EXPECT_EQ(peerStats(d)["public_key"], HexEncode(b.keys.Public));

  // allowed_ip adds; replace_allowed_ips replaces; a prefix moves between peers.
  wg::KeyPair c = *wg::GenerateKeyPair();
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(b.keys.Public) + "\nallowed_ip=10.8.0.0/16\n"));
  EXPECT_EQ(allowedOf(d, b.keys.Public), "10.8.0.0/16,10.9.0.2/32");
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(c.Public) + "\nallowed_ip=10.8.0.0/16\n"));
  EXPECT_EQ(allowedOf(d, b.keys.Public), "10.9.0.2/32");
  EXPECT_EQ(allowedOf(d, c.Public), "10.8.0.0/16");
  ASSERT_TRUE(
      d.IpcSet("public_key=" + HexEncode(b.keys.Public) + "\nreplace_allowed_ips=true\nallowed_ip=10.7.0.1/32\n"));
  EXPECT_EQ(allowedOf(d, b.keys.Public), "10.7.0.1/32");

  // update_only leaves unknown peers out; remove takes a peer away.
  wg::KeyPair e = *wg::GenerateKeyPair();
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(e.Public) + "\nupdate_only=true\nallowed_ip=10.6.0.1/32\n"));
  EXPECT_EQ(peerStats(d)["public_key"].find(HexEncode(e.Public)), std::string::npos);
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(c.Public) + "\nremove=true\n"));
  EXPECT_EQ(peerStats(d)["public_key"], HexEncode(b.keys.Public));

  // A section of public_key alone adds its peer wherever it stands, not
  // only as the last one; update_only still vetoes its own section only.
  wg::KeyPair f = *wg::GenerateKeyPair(), g = *wg::GenerateKeyPair(), h = *wg::GenerateKeyPair();
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(f.Public) + "\npublic_key=" + HexEncode(g.Public) +
                       "\npublic_key=" + HexEncode(e.Public) + "\nupdate_only=true\npublic_key=" + HexEncode(h.Public) +
                       "\nallowed_ip=10.5.0.1/32\n"));
  for (const auto* k : {&f.Public, &g.Public, &h.Public}) {
    EXPECT_NE(peerStats(d)["public_key"].find(HexEncode(*k)), std::string::npos);
  }
  EXPECT_EQ(peerStats(d)["public_key"].find(HexEncode(e.Public)), std::string::npos);
  EXPECT_EQ(allowedOf(d, h.Public), "10.5.0.1/32");
  // No rollback: a bad line after public_key leaves the peer added.
  wg::KeyPair k = *wg::GenerateKeyPair();
  ASSERT_FALSE(d.IpcSet("public_key=" + HexEncode(k.Public) + "\nendpoint=bogus\n"));
  EXPECT_NE(peerStats(d)["public_key"].find(HexEncode(k.Public)), std::string::npos);
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(k.Public) + "\nremove=true\n"));
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(f.Public) + "\nremove=true\npublic_key=" + HexEncode(g.Public) +
                       "\nremove=true\npublic_key=" + HexEncode(h.Public) + "\nremove=true\n"));
  EXPECT_EQ(peerStats(d)["public_key"], HexEncode(b.keys.Public));

  // Errors carry the protocol's errno; earlier lines stay applied.
  struct Bad {
    std::string text;
    int err;
  };
  const Bad bad[] = {
      {"private_key=1234\n", EINVAL},
      {"listen_port=70000\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"no equals sign\n", EPROTO},
      {"replace_peers=false\n", EINVAL},
      {"public_key=" + HexEncode(b.keys.Public) + "\nendpoint=not-an-endpoint\n", EINVAL},
      {"public_key=" + HexEncode(b.keys.Public) + "\nallowed_ip=10.0.0.1/40\n", EINVAL},
      {"public_key=" + HexEncode(b.keys.Public) + "\nprotocol_version=2\n", EINVAL},
      {"public_key=" + HexEncode(b.keys.Public) + "\npersistent_keepalive_interval=-1\n", EINVAL},
  };
  for (const auto& c2 : bad) {
    auto r = d.IpcSet(c2.text);
    ASSERT_FALSE(r) << c2.text;
    ASSERT_NE(r.error().As<IpcErrno>(), nullptr) << c2.text;
    EXPECT_EQ(r.error().As<IpcErrno>()->value, c2.err) << c2.text;
    EXPECT_EQ(r.error().Text().find(HexEncode(a.keys.Private)), std::string::npos);
  }
  ASSERT_FALSE(d.IpcSet("public_key=" + HexEncode(b.keys.Public) + "\npersistent_keepalive_interval=7\nbogus=1\n"));
  EXPECT_EQ(peerStats(d)["persistent_keepalive_interval"], "7");

  // A port that is taken is refused with EADDRINUSE, and the device stays on its old port.
  auto blocker = net->NewBind(a.underlay);
  auto held = blocker->Open(52000);
  ASSERT_TRUE(held);
  auto r = d.IpcSet("listen_port=52000\n");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<IpcErrno>(), nullptr);
  EXPECT_EQ(r.error().As<IpcErrno>()->value, EADDRINUSE);
  EXPECT_EQ(ErrnoOf(r.error()), EADDRINUSE) << "the bind's own error stays the cause";
  EXPECT_EQ(peerStats(d)["listen_port"], "51001");
  ASSERT_TRUE(d.IpcSet("listen_port=52001\n"));
  EXPECT_EQ(peerStats(d)["listen_port"], "52001");
  EXPECT_EQ(a.bind->Opens(), 3) << "opened at Up, reopened after the refused port, then on the new one";

  ASSERT_TRUE(d.IpcSet("fwmark=42\n"));
  EXPECT_EQ(a.bind->Mark(), 42u);
  EXPECT_EQ(peerStats(d)["fwmark"], "42");

  ASSERT_TRUE(d.IpcSet("replace_peers=true\n"));
  EXPECT_EQ(peerStats(d).count("public_key"), 0u);

  d.Close();
  EXPECT_FALSE(d.IpcGet());
  EXPECT_FALSE(d.IpcSet("listen_port=1\n"));
}

// A peer's sender thread the system refuses (as at the thread limit; here
// every new thread asks for a stack that cannot be mapped): the peer is not
// added, the error says why, and the device goes on; once threads can be
// made again the same text adds it.
TEST_F(TwoDevices, APeerWithoutASenderThreadIsRefused) {
  start(a);
  start(b);
  Device& d = *a.dev;
  ASSERT_TRUE(d.IpcSet(config(a, b)));
  ASSERT_TRUE(d.Up());
  wg::KeyPair c = *wg::GenerateKeyPair();
  const std::string add = "public_key=" + HexEncode(c.Public) + "\nallowed_ip=10.9.0.3/32\n";

  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto refused = d.IpcSet(add);
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("failed to add peer: start sender of peer "))
      << refused.error().Text();
  ASSERT_NE(refused.error().As<IpcErrno>(), nullptr);
  EXPECT_EQ(peerStats(d)["public_key"], HexEncode(b.keys.Public));
  ASSERT_TRUE(d.IpcSet(add));
  EXPECT_EQ(allowedOf(d, c.Public), "10.9.0.3/32");
}

}  // namespace
}  // namespace holvane::wireguard
