// Two relay managers exchanging datagrams through the test relay.
#include "derp/manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "derp/constants.h"
#include "testsupport/derp_relay.h"
#include "testsupport/refused_port.h"
#include "testsupport/refused_syscalls.h"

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

// A manager with its key and the lines it logged, on `clock`.
struct ManagerNode {
  explicit ManagerNode(Clock& clock = RealClock())
      : mgr(
            priv,
            [this](std::string_view line) {
              std::lock_guard lk(mu);
              lines.emplace_back(line);
            },
            LocalRelays::kAllow, clock) {}
  NodePrivate priv = GenerateNodeKey().value();
  std::mutex mu;
  std::vector<std::string> lines;
  Manager mgr;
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
  FakeClock clock;
  ManagerNode a(clock);
  // A relay that is not running: refused, and nothing is cached.
  DerpRelay::Options o;
  o.server.tls = false;
  DerpRelay relay(o);
  relay.Stop();
  auto refused = send(a, relay.URL(), kNobody, {1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED);
  relay.Start();
  // Not before its back-off has passed.
  auto waiting = send(a, relay.URL(), kNobody, {1});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Text(), "derp relay " + relay.URL() + ": next try in 1s: " + refused.error().Text());
  EXPECT_EQ(ErrnoOf(waiting.error()), ECONNREFUSED);
  clock.Advance(kRelayRetryFirst);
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
  EXPECT_EQ(s.SendErrors, 6u);
  EXPECT_EQ(s.SentPackets, 1u);
}

// The fault: a relay client that could not get its descriptors or its
// thread threw out of the WireGuard device's send thread, which ended the
// process. Now the send fails with why, and once there are descriptors and
// threads again (and any wait has passed) the next send dials.
TEST(ManagerSend, NoDescriptorOrThreadLeftFailsTheSendNotTheProcess) {
  struct Case {
    const char* name;
    std::vector<testsupport::RefusedSyscall> refused;
    std::string want;  // the error after the relay URL
    int err;           // and its errno
  };
  const Case cases[] = {
      {"no descriptors", testsupport::NoDescriptorsLeft(), ": " + ErrnoText(EMFILE), EMFILE},
      {"no threads", testsupport::NoThreadsLeft(), ": start I/O thread: " + ErrnoText(EAGAIN), EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ManagerNode n(clock);
    testsupport::RefusedPort port;
    const std::string url = port.URL("http") + "/derp";
    Result<void> r = Ok();
    ASSERT_TRUE(testsupport::RunWithRefusedSyscalls(c.refused, [&] { r = send(n, url, kNobody, {1}); }));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(url + c.want)) << r.error().Text();
    EXPECT_EQ(ErrnoOf(r.error()), c.err);
    clock.Advance(kRelayRetryFirst);
    auto again = send(n, url, kNobody, {1});
    ASSERT_FALSE(again);
    EXPECT_EQ(ErrnoOf(again.error()), ECONNREFUSED) << again.error().Text();
  }
}

// ---- What relay URLs can make a manager hold and do. ----

// How a relay fails, in each of the ways a hostile or broken one can: its
// URL, and a dial of it that fails (false when the dial did not fail as
// it should). `dials` counts the connections it got, where it can see them.
struct FailingRelay {
  virtual ~FailingRelay() = default;
  virtual std::string URL() = 0;
  virtual ::testing::AssertionResult Fail(ManagerNode& n) = 0;
  virtual std::optional<size_t> Dials() { return std::nullopt; }
};

// Nothing listens: refused.
struct Refusing : FailingRelay {
  testsupport::RefusedPort port;
  std::string URL() override { return port.URL("http") + "/derp"; }
  ::testing::AssertionResult Fail(ManagerNode& n) override {
    auto r = send(n, URL(), kNobody, {1});
    if (r || ErrnoOf(r.error()) != ECONNREFUSED) return ::testing::AssertionFailure() << "not refused";
    return ::testing::AssertionSuccess();
  }
};

// A relay that answers the upgrade with `status`, or not at all (0: it
// holds the request until the sender's time is up).
struct Answering : FailingRelay {
  explicit Answering(int status) : relay(plain()) {
    relay.Server()->Script(
        "GET", "/derp",
        status != 0 ? testsupport::Reply{.status = status} : testsupport::Reply{.delay = std::chrono::hours(1)});
  }
  static DerpRelay::Options plain() {
    DerpRelay::Options o;
    o.server.tls = false;
    return o;
  }
  std::string URL() override { return relay.URL(); }
  ::testing::AssertionResult Fail(ManagerNode& n) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    CancelOnExit done(cancel);
    if (n.mgr.Send(ctx, URL(), kNobody, std::vector<uint8_t>{1})) return ::testing::AssertionFailure() << "sent";
    return ::testing::AssertionSuccess();
  }
  std::optional<size_t> Dials() override { return relay.Server()->RequestsTo("GET", "/derp").size(); }
  DerpRelay relay;
};

// A relay that takes us and drops the connection at once.
struct Dropping : FailingRelay {
  DerpRelay relay{Answering::plain()};
  std::string URL() override { return relay.URL(); }
  ::testing::AssertionResult Fail(ManagerNode& n) override {
    const uint64_t errors = n.mgr.Stats().RecvErrors;
    if (!send(n, URL(), kNobody, {1}) || !relay.WaitForClient(n.key())) {
      return ::testing::AssertionFailure() << "not connected";
    }
    relay.Disconnect(n.key());
    if (!eventually([&] { return n.mgr.Stats().RecvErrors == errors + 1; })) {
      return ::testing::AssertionFailure() << "the drop was not seen";
    }
    return ::testing::AssertionSuccess();
  }
  std::optional<size_t> Dials() override { return relay.Server()->RequestsTo("GET", "/derp").size(); }
};

// The fault: every datagram for a failing relay dialled it again, so a
// configuration of relays that refuse had the device dial them hundreds of
// times a second. Each way of failing counts alike; each failure in a row
// doubles the wait, up to the cap, and until it has passed a send fails at
// once without a dial.
TEST(ManagerBackoff, AFailingRelayIsDialledAgainOnlyAfterItsWait) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<FailingRelay>()> make;
  };
  const Case cases[] = {
      {"refused", [] { return std::make_unique<Refusing>(); }},
      {"answers 403", [] { return std::make_unique<Answering>(403); }},
      {"never answers", [] { return std::make_unique<Answering>(0); }},
      {"drops us at once", [] { return std::make_unique<Dropping>(); }},
  };
  const std::vector<Duration> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ManagerNode n(clock);
    auto relay = c.make();
    const std::string url = relay->URL();
    size_t dials = 0;
    for (Duration wait : waits) {
      SCOPED_TRACE(FormatDuration(wait));
      ASSERT_TRUE(relay->Fail(n));
      dials++;
      for (Duration left : {wait, Duration(1ms)}) {
        clock.Advance(wait - left);
        auto r = send(n, url, kNobody, {1});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with("derp relay " + url + ": next try in " + FormatDuration(left) + ": "))
            << r.error().Text();
      }
      clock.Advance(1ms);
      // A relay may read the request after the sender has given up on it.
      if (relay->Dials()) EXPECT_TRUE(eventually([&] { return *relay->Dials() == dials; })) << *relay->Dials();
    }
  }
}

// Success starts the wait afresh, but only a connection that held: a relay
// that takes us and drops us at once is failing.
TEST(ManagerBackoff, AConnectionThatHeldStartsTheWaitAfresh) {
  FakeClock clock;
  ManagerNode n(clock);
  Dropping relay;
  // Three failures in a row: the next wait would be 8 s.
  for (Duration wait : {1s, 2s, 4s}) {
    ASSERT_TRUE(relay.Fail(n));
    clock.Advance(wait);
  }
  ASSERT_TRUE(send(n, relay.URL(), kNobody, {1}));
  ASSERT_TRUE(relay.relay.WaitForClient(n.key()));
  clock.Advance(kRelayConnectionHeld);
  relay.relay.Disconnect(n.key());
  ASSERT_TRUE(eventually([&] { return n.mgr.Stats().RecvErrors == 4; }));
  // Dialled again at once; dropped at once, it waits the first step.
  ASSERT_TRUE(relay.Fail(n));
  auto r = send(n, relay.URL(), kNobody, {1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("derp relay " + relay.URL() + ": next try in 1s: ")) << r.error().Text();
  EXPECT_EQ(relay.relay.Server()->RequestsTo("GET", "/derp").size(), 5u);
}

// At most kMaxRelayClients relays at once, whether their clients are
// connected or waiting after a failure: a send to one more fails without a
// dial, until Retain lets one go.
TEST(ManagerBound, AtMostTheMostRelaysAndRetainLetsGo) {
  struct Case {
    const char* name;
    bool failing;  // the relays answer 403: each waits after its failure
  };
  for (const Case& c : {Case{"connected", false}, Case{"waiting", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ManagerNode n(clock);
    DerpRelay::Options o = Answering::plain();
    o.ports = kMaxRelayClients + 1;
    DerpRelay relay(o);
    if (c.failing) relay.Server()->Script("GET", "/derp", testsupport::Reply{.status = 403});
    const std::vector<std::string> urls = relay.URLs();
    ASSERT_EQ(urls.size(), kMaxRelayClients + 1);
    for (size_t i = 0; i < kMaxRelayClients; i++) EXPECT_EQ(bool(send(n, urls[i], kNobody, {1})), !c.failing);
    auto dials = [&] { return relay.Server()->RequestsTo("GET", "/derp").size(); };
    ASSERT_EQ(dials(), kMaxRelayClients);

    const std::string& past = urls.back();
    auto r = send(n, past, kNobody, {1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrTooManyRelays));
    EXPECT_EQ(r.error().Text(), fmt::format("derp: too many relays: {} is past the {} in use", past, kMaxRelayClients));
    // Nor once every wait has passed, the places taken again or not.
    clock.Advance(kRelayRetryMax);
    EXPECT_EQ(bool(send(n, urls[1], kNobody, {1})), !c.failing);
    EXPECT_FALSE(send(n, past, kNobody, {1}));
    const size_t redialled = c.failing ? 1 : 0;
    EXPECT_EQ(dials(), kMaxRelayClients + redialled);

    // The configuration no longer names the first: its place is free.
    n.mgr.Retain(std::set<std::string>(urls.begin() + 1, urls.end()), {});
    EXPECT_EQ(bool(send(n, past, kNobody, {1})), !c.failing);
    EXPECT_EQ(dials(), kMaxRelayClients + redialled + 1);
    if (!c.failing) EXPECT_TRUE(send(n, urls[1], kNobody, {1})) << "a relay it keeps keeps its client";
    EXPECT_EQ(dials(), kMaxRelayClients + redialled + 1);
  }
}

// What the configuration no longer names holds nothing: the client of a
// relay let go is closed, a suppression of a key let go is lifted.
TEST(ManagerBound, RetainClosesWhatItLetsGoAndKeepsTheRest) {
  DerpRelay::Options o = Answering::plain();
  o.ports = 2;
  DerpRelay relay(o);
  ManagerNode a, b;
  const std::vector<std::string> urls = relay.URLs();
  ASSERT_TRUE(send(a, urls[0], kNobody, {1}));
  ASSERT_TRUE(relay.WaitForClient(a.key()));
  ASSERT_TRUE(send(b, urls[1], kNobody, {1}));
  ASSERT_TRUE(relay.WaitForClient(b.key()));
  const std::string kept = NodeKeyText(PublicOf(GenerateNodeKey().value()));
  b.mgr.SetSuppressed(kNobody, true);
  b.mgr.SetSuppressed(kept, true);

  a.mgr.Retain({urls[1]}, {});
  ASSERT_TRUE(eventually([&] { return relay.Clients().size() == 1; })) << "a's client of the relay let go is closed";
  b.mgr.Retain({urls[1]}, {kept});
  EXPECT_FALSE(b.mgr.IsSuppressed(kNobody));
  EXPECT_TRUE(b.mgr.IsSuppressed(kept));
  // b's client stays and carries on.
  ASSERT_TRUE(send(a, urls[1], b.key(), {4, 2}));
  auto got = b.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, (std::vector<uint8_t>{4, 2}));
  EXPECT_EQ(relay.Server()->RequestsTo("GET", "/derp").size(), 3u);
  EXPECT_TRUE(eventually([&] { return a.mgr.Stats().RecvErrors == 1; })) << "closed by Retain, its task ends";
}

}  // namespace
}  // namespace holvane::derp
