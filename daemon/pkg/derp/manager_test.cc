// Two relay managers exchanging datagrams through the test relay.
#include "derp/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "testsupport/derp_relay.h"

namespace holvane::derp {
namespace {

using namespace std::chrono_literals;
using testsupport::DerpRelay;

constexpr auto kWait = 30s;

// Waits until `cond` holds; false after kWait.
template <typename F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A manager with its key and the lines it logged.
struct ManagerNode {
  NodePrivate priv = GenerateNodeKey().value();
  std::mutex mu;
  std::vector<std::string> lines;
  Manager mgr{priv,
              [this](std::string_view line) {
                std::lock_guard lk(mu);
                lines.emplace_back(line);
              },
              LocalRelays::kAllow};
  std::string key() const { return mgr.PublicKeyString(); }
  // Waits until `line` has been logged. The manager counts an event before
  // it logs it, so a counter that moved does not mean the line is there yet.
  ::testing::AssertionResult logged(const std::string& line) {
    if (eventually([&] {
          std::lock_guard lk(mu);
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        })) {
      return ::testing::AssertionSuccess();
    }
    std::lock_guard lk(mu);
    auto failure = ::testing::AssertionFailure() << "never logged; the lines were:";
    for (const auto& l : lines) failure << "\n  " << l;
    return failure;
  }
  std::optional<Packet> next(std::chrono::milliseconds limit = kWait) {
    return mgr.Recv().PopUntil(Context::Background(), std::chrono::steady_clock::now() + limit);
  }
};

// A key nobody holds: what a node sends to just to get connected.
const std::string kNobody = NodeKeyText(PublicOf(GenerateNodeKey().value()));

Result<void> send(ManagerNode& from, const std::string& url, const std::string& to, const std::vector<uint8_t>& data) {
  return from.mgr.Send(Context::Background(), url, to, data);
}

// Connects `n` to the relay by a first send, as the device's first datagram does.
void join(ManagerNode& n, DerpRelay& relay) {
  ASSERT_TRUE(send(n, relay.URL(), kNobody, {0}));
  ASSERT_TRUE(relay.WaitForClient(n.key()));
}

class ManagerTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }
  DerpRelay::Options options() {
    DerpRelay::Options o;
    o.server.tls = GetParam();
    o.queueDepth = 4096;  // the relay drops nothing here; the manager's queue is under test
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Transport, ManagerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(ManagerTest, DeliversWithTheSourceKeyAndRelayURL) {
  DerpRelay relay(options());
  ManagerNode a, b;
  join(a, relay);
  join(b, relay);
  std::vector<uint8_t> hello(1400, 0x5a);
  ASSERT_TRUE(send(a, relay.URL(), b.key(), hello));
  auto got = b.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, a.key());
  EXPECT_EQ(got->RelayURL, relay.URL());
  EXPECT_EQ(got->Data, hello);
  ASSERT_TRUE(send(b, relay.URL(), a.key(), {1, 2}));
  got = a.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, b.key());

  // A datagram is counted just after it was queued.
  ASSERT_TRUE(eventually([&] { return a.mgr.Stats().RecvPackets == 1 && b.mgr.Stats().RecvPackets == 1; }));
  Stats sa = a.mgr.Stats(), sb = b.mgr.Stats();
  EXPECT_EQ(sa.SentPackets, 2u);  // the joining datagram and hello
  EXPECT_EQ(sa.RecvPackets, 1u);
  EXPECT_EQ(sa.MaxPacketBytes, 1400u);
  EXPECT_EQ(sb.RecvPackets, 1u);
  EXPECT_EQ(sb.MaxPacketBytes, 1400u);
  EXPECT_EQ(sa.SendErrors + sa.RecvErrors + sb.SendErrors + sb.RecvErrors, 0u);
}

TEST_P(ManagerTest, SuppressedKeysAreDroppedAndCountedUntilLifted) {
  DerpRelay relay(options());
  ManagerNode a, b;
  join(a, relay);
  join(b, relay);
  b.mgr.SetSuppressed(a.key(), true);
  b.mgr.SetSuppressed("", true);  // changes nothing
  ASSERT_TRUE(send(a, relay.URL(), b.key(), std::vector<uint8_t>(1300)));
  ASSERT_TRUE(eventually([&] { return b.mgr.Stats().SuppressedPackets == 1; }));
  EXPECT_FALSE(b.next(50ms));
  EXPECT_EQ(b.mgr.Stats().MaxPacketBytes, 1u);  // its joining datagram; suppressed ones are not measured

  b.mgr.SetSuppressed(a.key(), false);
  ASSERT_TRUE(send(a, relay.URL(), b.key(), {7}));
  auto got = b.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, std::vector<uint8_t>{7});
  ASSERT_TRUE(eventually([&] { return b.mgr.Stats().RecvPackets == 1; }));
  EXPECT_EQ(b.mgr.Stats().SuppressedPackets, 1u);
}

TEST_P(ManagerTest, AFullQueueDropsCountsAndStillMeasuresAndTellsOncePerBurst) {
  DerpRelay relay(options());
  ManagerNode a, b;
  join(a, relay);
  join(b, relay);
  for (int i = 0; i < 1024; i++) ASSERT_TRUE(send(a, relay.URL(), b.key(), std::vector<uint8_t>(100)));
  ASSERT_TRUE(eventually([&] { return b.mgr.Stats().RecvPackets == 1024; }));
  ASSERT_TRUE(send(a, relay.URL(), b.key(), std::vector<uint8_t>(1500)));
  ASSERT_TRUE(eventually([&] { return b.mgr.Stats().RecvQueueDrops == 1; }));
  EXPECT_EQ(b.mgr.Stats().MaxPacketBytes, 1500u);
  auto pub = ParseNodeKeyText(a.key()).value();
  EXPECT_TRUE(b.logged("derp recv queue full; dropping packet from [" + Base64Encode(pub).substr(0, 5) + "]"));
  // A flood that goes on is told once per burst, not once per datagram.
  const auto start = std::chrono::steady_clock::now();
  const uint64_t relayDropped = relay.Dropped();
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(send(a, relay.URL(), b.key(), std::vector<uint8_t>(100)));
  // What the relay does not drop itself (its queue per client is short)
  // reaches b's full queue.
  ASSERT_TRUE(eventually([&] { return b.mgr.Stats().RecvQueueDrops - 1 + relay.Dropped() - relayDropped == 2000; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GT(b.mgr.Stats().RecvQueueDrops, 1u);
  size_t lines = 0;
  {
    std::lock_guard lk(b.mu);
    for (const auto& l : b.lines) lines += l.starts_with("derp recv queue full");
  }
  EXPECT_LE(lines, 2 + static_cast<size_t>(elapsed / kDropLineInterval));

  // The queue holds the first 1024; the dropped ones never show up.
  for (int i = 0; i < 1024; i++) ASSERT_EQ(b.next()->Data.size(), 100u);
  EXPECT_FALSE(b.next(50ms));
}

// The fault this guards against: a receive task that ended at the first
// failure while its dead client stayed cached, so nothing came through that
// relay again in either direction.
TEST_P(ManagerTest, DeliveryResumesBothWaysAfterTheRelayRestarts) {
  DerpRelay relay(options());
  ManagerNode a, b;
  join(a, relay);
  join(b, relay);
  ASSERT_TRUE(send(a, relay.URL(), b.key(), {1}));
  ASSERT_TRUE(b.next());

  relay.Stop();
  ASSERT_TRUE(eventually([&] { return a.mgr.Stats().RecvErrors == 1 && b.mgr.Stats().RecvErrors == 1; }));
  EXPECT_TRUE(a.logged("derp recv " + relay.URL() + ": read: connection closed by relay"));
  relay.Start();

  // Each side keeps sending, as WireGuard's keep-alives do, until each has
  // heard the other.
  bool aHeard = false, bHeard = false;
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!(aHeard && bHeard) && std::chrono::steady_clock::now() < end) {
    (void)send(a, relay.URL(), b.key(), {2});
    (void)send(b, relay.URL(), a.key(), {3});
    while (auto p = a.next(20ms)) aHeard |= p->Source == b.key() && p->Data == std::vector<uint8_t>{3};
    while (auto p = b.next(20ms)) bHeard |= p->Source == a.key() && p->Data == std::vector<uint8_t>{2};
  }
  EXPECT_TRUE(aHeard);
  EXPECT_TRUE(bHeard);
}

TEST_P(ManagerTest, CloseForgetsTheClientsAndALaterSendReconnects) {
  DerpRelay relay(options());
  ManagerNode a, b;
  join(a, relay);
  join(b, relay);
  ASSERT_TRUE(a.mgr.Close());
  ASSERT_TRUE(eventually([&] { return relay.Clients().size() == 1; }));
  b.mgr.SetSuppressed(kNobody, true);
  ASSERT_TRUE(b.mgr.Close());
  // Suppression and counters outlive Close; the next send makes a new client.
  join(b, relay);
  join(a, relay);
  ASSERT_TRUE(send(a, relay.URL(), b.key(), {9}));
  ASSERT_TRUE(b.next());
  EXPECT_EQ(a.mgr.Stats().SentPackets, 3u);
}

TEST(ManagerSend, FailuresAreReturnedAndCounted) {
  ManagerNode a;
  // A relay that is not running: refused, and nothing is cached.
  DerpRelay::Options o;
  o.server.tls = false;
  DerpRelay relay(o);
  relay.Stop();
  auto refused = send(a, relay.URL(), kNobody, {1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED);
  relay.Start();
  EXPECT_TRUE(send(a, relay.URL(), kNobody, {1})) << "a failed first connect must not stay cached";

  const std::pair<std::string, std::string> cases[] = {
      {"", "derp relay URL required"},
      {"nodekey:zz", "parse derp node key \"nodekey:zz\": key hex has the wrong size, got 2 want 64"},
      {kNobody.substr(8),
       "parse derp node key \"" + kNobody.substr(8) + "\": key hex string doesn't have expected type prefix nodekey:"},
  };
  for (const auto& [key, want] : cases) {
    std::string url = key.empty() ? "" : relay.URL();
    auto r = send(a, url, key.empty() ? kNobody : key, {1});
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(send(a, "gopher://relay/derp", kNobody, {1}).error().Text(),
            "parse derp relay URL \"gopher://relay/derp\": unsupported scheme \"gopher\"");
  Stats s = a.mgr.Stats();
  EXPECT_EQ(s.SendErrors, 5u);
  EXPECT_EQ(s.SentPackets, 1u);
}

}  // namespace
}  // namespace holvane::derp
