// The probe protocol's rules on in-memory connections: which datagrams are
// probe frames, validation, the confirm deadline, lost liveness, the
// round-trip smoothing, stale and repeated acks, a replaced connection,
// and a request flood. The far end of each connection is the test's own
// responder; the times are the daemon's, scaled down (or a FakeClock).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "control/records.h"
#include "ice/manager.h"
#include "ice/memory_conn.h"
#include "ice/probe_frame.h"
#include "testsupport/log_lines.h"
#include "testsupport/memory_signal.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using control::SignalMessage;

const std::string kSelf = Base64Encode(std::string(32, '\x90'));
const std::string kPeer = Base64Encode(std::string(32, '\x10'));

// The daemon's probe times divided by 5: the same ratios (a 12-probe
// window, a 40-probe deadline, 6 probes of silence). A loaded machine can
// stall a thread past the 300 ms liveness limit, so only tests that end in
// lost liveness anyway use them; a test whose path must stay alive runs on
// the FakeClock.
ProbeTiming fastTiming() {
  ProbeTiming t;
  t.interval = 50ms;
  t.confirmWindow = 600ms;
  t.confirmDeadline = 2s;
  t.livenessTimeout = 300ms;
  t.pendingAge = 600ms;
  return t;
}

std::vector<uint8_t> frame(uint8_t kind, const ProbeNonce& nonce) {
  auto f = buildProbeFrame(kind, nonce);
  return {f.begin(), f.end()};
}

TEST(ProbeFrame, WhatIsAProbeFrame) {
  ProbeNonce nonce;
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(i + 1);
  auto request = frame(kProbeKindRequest, nonce), ack = frame(kProbeKindAck, nonce);
  ASSERT_EQ(request.size(), 39u);
  EXPECT_EQ(std::string(request.begin() + 1, request.begin() + 21), "holvane-ice-probe-v1");
  EXPECT_EQ(request[0], 0);
  EXPECT_EQ(request[21], 0);
  EXPECT_EQ(request[22], 1);
  EXPECT_EQ(ack[22], 2);
  EXPECT_EQ(parseProbeFrame(request).type, ProbeFrame::Type::kRequest);
  EXPECT_EQ(parseProbeFrame(ack).nonce, nonce);

  auto with = [&](size_t size, uint8_t kind) {
    std::vector<uint8_t> d = frame(kind, nonce);
    d.resize(size, 0xee);
    return d;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    ProbeFrame::Type want;
  };
  std::vector<Row> rows = {
      {"38 bytes", with(38, kProbeKindRequest), ProbeFrame::Type::kInvalid},
      {"40 bytes", with(40, kProbeKindAck), ProbeFrame::Type::kInvalid},
      {"the magic alone", with(22, kProbeKindAck), ProbeFrame::Type::kInvalid},
      {"kind 3", frame(3, nonce), ProbeFrame::Type::kInvalid},
      {"kind 0", frame(0, nonce), ProbeFrame::Type::kInvalid},
      {"21 bytes of the magic", with(21, kProbeKindAck), ProbeFrame::Type::kNotProbe},
      {"empty", {}, ProbeFrame::Type::kNotProbe},
      // WireGuard messages begin with their type, 1 to 4, and three zero bytes.
      {"handshake initiation", std::vector<uint8_t>(148, 0), ProbeFrame::Type::kNotProbe},
      {"transport data", std::vector<uint8_t>(80, 0), ProbeFrame::Type::kNotProbe},
  };
  rows[7].data[0] = 1;
  rows[8].data[0] = 4;
  for (size_t i = 0; i < 22; i++) {
    auto d = request;
    d[i] ^= 0x01;
    rows.push_back({"one byte off the magic", d, ProbeFrame::Type::kNotProbe});
  }
  for (const auto& r : rows) EXPECT_EQ(parseProbeFrame(r.data).type, r.want) << r.name;
}

TEST(ProbeFrame, ValidationRuleAndSmoothing) {
  struct Row {
    int64_t acks, sent;
    Duration elapsed;
    bool want;
  };
  const Row rows[] = {
      {8, 13, 3s, true}, {8, 13, 2999ms, false}, {7, 7, 5s, false}, {8, 14, 3s, false},  // 8/14 < 60 %
      {9, 15, 3s, true},                                                                 // exactly 60 %
      {8, 0, 3s, false}, {40, 40, 10s, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(probeConfirmed(r.acks, r.sent, r.elapsed), r.want) << r.acks << "/" << r.sent;
  }
  EXPECT_EQ(smoothRTT(0, 10), 10);
  EXPECT_DOUBLE_EQ(smoothRTT(10, 20), 12);
}

// Nonces come from a pool drawn a batch at a time: across several draws
// every nonce is one of its own (a pool handed out twice, or not moved
// past what it gave, repeats one), and none is the pool's untouched zeros.
TEST(ProbeFrame, NoncesNeverRepeatAcrossDraws) {
  ProbeNonceSource source;
  std::set<ProbeNonce> seen;
  const size_t draws = 3 * kProbeNonceBatch / kProbeNonceLen + 1;
  for (size_t i = 0; i < draws; i++) {
    ProbeNonce n;
    ASSERT_TRUE(source.Next(n));
    EXPECT_NE(n, ProbeNonce{}) << i;
    EXPECT_TRUE(seen.insert(n).second) << "nonce " << i << " repeats an earlier one";
  }
}

// The far end of a session's connection: answers every request (its
// connection's knobs lose or delay the acks) and keeps what is no probe.
class Responder {
 public:
  explicit Responder(std::shared_ptr<MemoryConn> conn) : conn_(std::move(conn)) {
    std::tie(ctx_, stop_) = WithCancel(Context::Background());
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_();
    thread_.join();
  }
  int Requests() const { return requests_.load(); }
  // Datagrams that were no probe frame, in order.
  std::vector<std::vector<uint8_t>> Others() {
    std::lock_guard lk(mu_);
    return others_;
  }
  MemoryConn& Conn() { return *conn_; }

 private:
  void run() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = conn_->Read(buf, ctx_);
      if (!n) return;
      std::span<const uint8_t> d(buf.data(), *n);
      auto f = parseProbeFrame(d);
      if (f.type == ProbeFrame::Type::kRequest) {
        requests_.fetch_add(1);
        (void)conn_->Write(frame(kProbeKindAck, f.nonce));
      } else if (f.type == ProbeFrame::Type::kNotProbe) {
        std::lock_guard lk(mu_);
        others_.emplace_back(d.begin(), d.end());
      }
    }
  }

  std::shared_ptr<MemoryConn> conn_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> others_;
  Context ctx_ = Context::Background();
  CancelFunc stop_;
  std::thread thread_;
};

class ProbeTest : public ::testing::Test {
 protected:
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ready, degraded;
  };

  void TearDown() override {
    if (mgr) {
      (void)mgr->Close();
      EXPECT_TRUE(mgr->WaitForTasks(20s));
    }
  }

  // A manager whose agents hand out `conns` (dial first), held Accept when
  // asked; `onReady` replaces the recording callback when given.
  void make(ManagerOptions o, std::vector<std::shared_ptr<Conn>> conns, bool holdAccept = false,
            ReadyFunc onReady = nullptr) {
    o.newAgent = [this, conns, holdAccept](Config cfg) -> Result<std::unique_ptr<Agent>> {
      auto a =
          std::make_unique<MemoryAgent>(std::move(cfg), conns.at(0), conns.size() > 1 ? conns[1] : nullptr, holdAccept);
      agent = a.get();
      return std::unique_ptr<Agent>(std::move(a));
    };
    o.gatherWait = 1s;
    auto signal = hub->Join(kSelf);
    if (!onReady) {
      onReady = [c = calls](const std::string& peer) {
        std::lock_guard lk(c->mu);
        c->ready.push_back(peer);
        c->cv.notify_all();
      };
    }
    mgr = NewManager(
        kSelf, {}, signal, onReady,
        [c = calls](const std::string& peer, const std::string& reason) {
          std::lock_guard lk(c->mu);
          c->degraded.push_back(peer + " " + reason);
          c->cv.notify_all();
        },
        log.Func(), o);
    mgr->SetAllowedPeers({kPeer});
  }

  // A manager on fastTiming() with one connection whose far end answers,
  // losing `lossPercent` of its acks.
  Responder& fastPair(int lossPercent = 0) {
    auto [near, far] = MemoryConn::Pair();
    ManagerOptions o;
    o.probe = fastTiming();
    make(o, {near});
    far->SetLoss(lossPercent);
    responder = std::make_unique<Responder>(far);
    return *responder;
  }

  // The peer's answer makes this side dial: the first connection attaches.
  void attach() {
    mgr->StartPeer(Context::Background(), kPeer);
    mgr->HandleSignal(answerFrom(kPeer, "answer"));
    ASSERT_TRUE(log.WaitFor("probing before endpoint switch", 10s)) << log.Text();
  }
  static SignalMessage answerFrom(const std::string& from, std::string type) {
    return SignalMessage{std::move(type), from, "", control::ToJsonValue(control::ICEOffer{"u", "p", {}}), {}};
  }

  // Waits (up to 10 s) for a condition on the counters, which trail the
  // events they count by a moment.
  bool waitStats(const std::function<bool(const Stats&)>& pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred(mgr->Stats())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The next probe request that the loop writes to `far` (the test's end
  // of the connection). A request the loop fails to send ends the test
  // instead of holding it.
  static ProbeNonce nextRequest(MemoryConn& far) {
    std::vector<uint8_t> buf(64);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    CancelOnExit cancelOnExit(cancel);
    for (;;) {
      auto n = far.Read(buf, ctx);
      EXPECT_TRUE(n);
      if (!n) return {};
      auto f = parseProbeFrame(std::span<const uint8_t>(buf.data(), *n));
      if (f.type == ProbeFrame::Type::kRequest) return f.nonce;
    }
  }

  bool waitCalls(const std::function<bool(Calls&)>& pred, Duration timeout) {
    std::unique_lock lk(calls->mu);
    return calls->cv.wait_for(lk, timeout, [&] { return pred(*calls); });
  }
  size_t readyCount() {
    std::lock_guard lk(calls->mu);
    return calls->ready.size();
  }
  std::vector<std::string> degraded() {
    std::lock_guard lk(calls->mu);
    return calls->degraded;
  }

  std::shared_ptr<testsupport::MemorySignalHub> hub = testsupport::MemorySignalHub::Create();
  testsupport::LogLines log;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  FakeClock clock;  // for the tests that give it to the manager; outlives it
  std::unique_ptr<Responder> responder;
  std::shared_ptr<Manager> mgr;
  MemoryAgent* agent = nullptr;
};

TEST_F(ProbeTest, ProbeFramesNeverReachWireGuard) {
  auto [near, far] = MemoryConn::Pair();
  make({}, {near});  // the daemon's times: nothing ends during the test
  attach();
  const auto before = mgr->Stats();
  ProbeNonce nonce{};
  auto request = frame(kProbeKindRequest, nonce);
  std::vector<uint8_t> longer = request, shorter = request, offByOne = request, wireguard(64, 0);
  longer.push_back(0);
  shorter.pop_back();
  offByOne[10] ^= 0x20;
  wireguard[0] = 4;
  ProbeNonce asked{};
  asked[5] = 0x55;
  for (const auto& d : {longer, shorter, frame(3, nonce), offByOne, frame(kProbeKindRequest, asked), wireguard}) {
    ASSERT_TRUE(far->Write(d));
  }
  // Only two come out, in order; the request behind the first was answered
  // before the datagram behind it was handed on.
  for (const auto& want : {offByOne, wireguard}) {
    auto got = mgr->Recv().PopUntil(Context::Background(), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, want);
  }
  EXPECT_EQ(mgr->Stats().ProbeAckSent, 1u);
  // The ack carries the request's nonce, on the connection it came on.
  std::vector<uint8_t> buf(64);
  bool acked = false;
  for (int i = 0; i < 3 && !acked; i++) {  // behind at most the manager's own requests
    auto n = far->Read(buf);
    ASSERT_TRUE(n);
    auto f = parseProbeFrame(std::span<const uint8_t>(buf.data(), *n));
    acked = f.type == ProbeFrame::Type::kAck && f.nonce == asked;
  }
  EXPECT_TRUE(acked);
  ASSERT_TRUE(waitStats([&](const Stats& s) { return s.RecvPackets == before.RecvPackets + 2 && s.ProbeSent > 0; }));
  const auto after = mgr->Stats();
  EXPECT_EQ(after.ProbeInvalid - before.ProbeInvalid, 3u);
  EXPECT_EQ(after.RecvPackets - before.RecvPackets, 2u);
  EXPECT_EQ(after.MaxPacketBytes, 64u) << "probe frames are not WireGuard datagrams";
  EXPECT_EQ(after.SentPackets, 0u) << "nor are the requests written";
}

// Every probe answered 5 ms after it went, on the fake clock with the
// daemon's own times: time moves on only once each ack is in, so a loaded
// machine's stalls never pass for the path's silence. Validation comes at
// the 13th ack, the first at or after the 3 s window; probing then goes on
// as the liveness check, past its limit, and the callback came once.
TEST_F(ProbeTest, EveryProbeAnsweredValidatesAtTheFirstAckAfterTheWindow) {
  auto [near, far] = MemoryConn::Pair();
  ManagerOptions o;
  o.clock = &clock;
  std::optional<TimePoint> readyAt;
  make(o, {near}, false, [this, &readyAt](const std::string& peer) {
    std::lock_guard lk(calls->mu);
    calls->ready.push_back(peer);
    readyAt = clock.Now();
    calls->cv.notify_all();
  });
  const TimePoint start = clock.Now();
  attach();
  constexpr Duration kDelay = 5ms;
  uint64_t answered = 0;
  // Answers the loop's next request kDelay after it went, and waits until
  // the manager has the ack.
  auto answer = [&, &far = far] {
    ProbeNonce nonce = nextRequest(*far);
    clock.Advance(kDelay);
    ASSERT_TRUE(far->Write(frame(kProbeKindAck, nonce)));
    answered++;
    ASSERT_TRUE(waitStats([&](const Stats& s) { return s.ProbeAckReceived == answered; }));
  };
  ASSERT_NO_FATAL_FAILURE(answer());  // the first goes at once
  for (int i = 1; i < 13; i++) {
    clock.Advance(kProbeInterval - kDelay);  // the next tick
    ASSERT_NO_FATAL_FAILURE(answer());
  }
  ASSERT_TRUE(waitCalls([](Calls& c) { return !c.ready.empty(); }, 10s)) << log.Text();
  {
    std::lock_guard lk(calls->mu);
    EXPECT_EQ(readyAt, start + 12 * kProbeInterval + kDelay);
  }
  EXPECT_EQ(log.Count("ice probe validated peer=" + kPeer.substr(0, 12)), 1u) << log.Text();
  EXPECT_EQ(mgr->Stats().ProbeSent, 13u);
  EXPECT_DOUBLE_EQ(mgr->PeerRTTMs(kPeer), 5) << "the acks' delay";

  for (Duration passed{0}; passed <= kProbeLivenessTimeout; passed += kProbeInterval) {
    clock.Advance(kProbeInterval - kDelay);
    ASSERT_NO_FATAL_FAILURE(answer());
  }
  EXPECT_EQ(readyCount(), 1u);
  EXPECT_TRUE(degraded().empty()) << log.Text();
  EXPECT_EQ(mgr->Stats().ProbeTimeouts, 0u);
  // The validated path carries WireGuard datagrams.
  const std::vector<uint8_t> datagram{4, 0, 0, 0, 9};
  ASSERT_TRUE(mgr->Send(kPeer, datagram));
  std::vector<uint8_t> buf(64);
  auto n = far->Read(buf);
  ASSERT_TRUE(n);
  buf.resize(*n);
  EXPECT_EQ(buf, datagram);
}

TEST_F(ProbeTest, HalfAnsweredClosesAtTheDeadlineWithoutACallback) {
  fastPair(50);
  const ProbeTiming t = fastTiming();
  const auto start = std::chrono::steady_clock::now();
  attach();
  ASSERT_TRUE(log.WaitFor("ice probe confirm timeout peer=" + kPeer.substr(0, 12) + " acks=", 10s)) << log.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, t.confirmDeadline);
  EXPECT_EQ(mgr->Stats().ProbeTimeouts, 1u);
  EXPECT_EQ(readyCount(), 0u);
  EXPECT_TRUE(degraded().empty());
  // The session goes right after the line.
  Result<void> sent = Ok();
  for (int i = 0; i < 500 && (sent = mgr->Send(kPeer, std::vector<uint8_t>{1})); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent) << "the session is gone";
  EXPECT_EQ(sent.error().Text(), "ice peer " + kPeer.substr(0, 12) + " not connected");
  EXPECT_EQ(mgr->PeerRTTMs(kPeer), 0);
}

TEST_F(ProbeTest, SilenceAfterValidationDegradesOnce) {
  Responder& peer = fastPair();
  const ProbeTiming t = fastTiming();
  attach();
  ASSERT_TRUE(waitCalls([](Calls& c) { return !c.ready.empty(); }, 10s)) << log.Text();
  EXPECT_GT(mgr->PeerRTTMs(kPeer), 0);
  peer.Conn().SetLoss(100);
  ASSERT_TRUE(waitCalls([](Calls& c) { return !c.degraded.empty(); }, 10s)) << log.Text();
  EXPECT_EQ(degraded(), std::vector<std::string>{kPeer + " direct-health-lost"});
  EXPECT_EQ(log.Count("ice direct liveness lost peer=" + kPeer.substr(0, 12) + " silent="), 1u) << log.Text();
  EXPECT_EQ(mgr->PeerRTTMs(kPeer), 0);
  EXPECT_EQ(mgr->Stats().ProbeTimeouts, 1u);
  EXPECT_FALSE(mgr->Send(kPeer, std::vector<uint8_t>{1})) << "the session went before the callback";
  std::this_thread::sleep_for(5 * t.interval);
  EXPECT_EQ(degraded().size(), 1u);
}

// The daemon hears of a path in the order its probes decided: a path that
// falls silent while the daemon is still busy with its ready callback is
// reported lost only after that callback has returned.
TEST_F(ProbeTest, ADegradeReachesTheDaemonAfterItsReady) {
  auto [near, far] = MemoryConn::Pair();
  std::mutex daemonMu;
  std::promise<void> entered;
  bool degradedBeforeReady = false;
  ManagerOptions o;
  o.probe = fastTiming();
  make(o, {near}, false, [&](const std::string& peer) {
    entered.set_value();
    std::lock_guard lk(daemonMu);
    std::lock_guard c(calls->mu);
    degradedBeforeReady = !calls->degraded.empty();
    calls->ready.push_back(peer);
    calls->cv.notify_all();
  });
  Responder peer(far);
  std::unique_lock held(daemonMu);
  attach();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  peer.Conn().SetLoss(100);
  ASSERT_TRUE(log.WaitFor("ice direct liveness lost peer=" + kPeer.substr(0, 12), 10s)) << log.Text();
  EXPECT_FALSE(waitCalls([](Calls& c) { return !c.degraded.empty(); }, 5 * fastTiming().interval))
      << "the degrade overtook the ready callback";
  held.unlock();
  ASSERT_TRUE(waitCalls([](Calls& c) { return !c.ready.empty() && !c.degraded.empty(); }, 10s)) << log.Text();
  std::lock_guard c(calls->mu);
  EXPECT_FALSE(degradedBeforeReady);
  EXPECT_EQ(calls->degraded, std::vector<std::string>{kPeer + " direct-health-lost"});
}

// On a FakeClock the round-trip samples are exact, and pending requests
// age by the clock.
TEST_F(ProbeTest, RoundTripSmoothingAndStaleOrRepeatedAcks) {
  auto [near, far] = MemoryConn::Pair();
  ManagerOptions o;
  o.clock = &clock;
  make(o, {near});
  attach();
  auto ackAndWait = [&, &far = far](const ProbeNonce& nonce, double wantRtt) {
    ASSERT_TRUE(far->Write(frame(kProbeKindAck, nonce)));
    for (int i = 0; i < 500 && mgr->PeerRTTMs(kPeer) != wantRtt; i++) std::this_thread::sleep_for(10ms);
    EXPECT_DOUBLE_EQ(mgr->PeerRTTMs(kPeer), wantRtt);
  };

  ProbeNonce first = nextRequest(*far);  // sent at once
  clock.Advance(10ms);
  ackAndWait(first, 10);
  clock.Advance(kProbeInterval - 10ms);  // the next tick
  ProbeNonce second = nextRequest(*far);
  clock.Advance(20ms);
  ackAndWait(second, 12);

  // The same ack again, then one for a request older than the pending age.
  const auto invalid = mgr->Stats().ProbeInvalid;
  ASSERT_TRUE(far->Write(frame(kProbeKindAck, second)));
  clock.Advance(kProbeInterval - 20ms);
  ProbeNonce third = nextRequest(*far);
  clock.Advance(kProbePendingAge + 10ms);  // one tick: a request that prunes the third
  (void)nextRequest(*far);
  ASSERT_TRUE(far->Write(frame(kProbeKindAck, third)));
  EXPECT_TRUE(waitStats([&](const Stats& s) { return s.ProbeInvalid == invalid + 2; }))
      << mgr->Stats().ProbeInvalid - invalid;
  EXPECT_DOUBLE_EQ(mgr->PeerRTTMs(kPeer), 12) << "neither changed the round trip";
  EXPECT_EQ(readyCount(), 0u) << "two acks are not enough";
}

// An offer makes the session accept (held back); the answer makes it dial
// the first connection, whose far end stays silent. The accepted second
// connection then replaces it: the second validates, the first loop times
// out alone and leaves the session to the second. The first loop runs on
// after the second has been validated and takes none of its acks: the
// second is not taken for silent. On the fake clock with the daemon's
// times, moved a tick at a time once the second's ack of it is in.
TEST_F(ProbeTest, OnlyTheCurrentConnectionValidates) {
  auto [dialNear, dialFar] = MemoryConn::Pair();
  auto [acceptNear, acceptFar] = MemoryConn::Pair();
  ManagerOptions o;
  o.clock = &clock;
  make(o, {dialNear, acceptNear}, /*holdAccept=*/true);
  Responder silent(dialFar), answering(acceptFar);
  dialFar->SetLoss(100);
  mgr->HandleSignal(answerFrom(kPeer, "offer"));
  ASSERT_TRUE(hub->WaitForSent("answer", 1, 10s));
  mgr->HandleSignal(answerFrom(kPeer, "answer"));
  ASSERT_TRUE(log.WaitFor("probing before endpoint switch", 10s, 1)) << log.Text();
  // The second connection comes early enough to be validated well before
  // the first loop's deadline.
  clock.Advance(kProbeConfirmDeadline * 3 / 10);
  agent->Release();
  ASSERT_TRUE(log.WaitFor("probing before endpoint switch", 10s, 2)) << log.Text();
  // Each request of the second loop answered before time moves on.
  auto acked = [&, &acceptNear = acceptNear](size_t requests) {
    return waitStats(
        [&](const Stats& s) { return acceptNear->Written() == requests && s.ProbeAckReceived == requests; });
  };
  ASSERT_TRUE(acked(1));  // its first goes at once
  for (size_t requests = 2; log.Count("ice probe confirm timeout") == 0; requests++) {
    ASSERT_LT(requests, 60u) << log.Text();
    clock.Advance(kProbeInterval);
    ASSERT_TRUE(acked(requests)) << log.Text();
  }
  ASSERT_TRUE(waitCalls([](Calls& c) { return !c.ready.empty(); }, 10s)) << log.Text();
  EXPECT_EQ(readyCount(), 1u);
  EXPECT_EQ(mgr->Stats().ProbeTimeouts, 1u) << "the first loop's";
  EXPECT_EQ(mgr->Stats().ProbeInvalid, 0u) << "no loop took another's ack";
  EXPECT_TRUE(degraded().empty()) << log.Text();
  // The session lives on, on the second connection.
  ASSERT_TRUE(mgr->Send(kPeer, std::vector<uint8_t>{4, 0, 0, 0, 1}));
  for (int i = 0; i < 200 && answering.Others().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answering.Others().size(), 1u);
  EXPECT_TRUE(silent.Others().empty());
}

TEST_F(ProbeTest, ARequestFloodGetsOneAckPerRequest) {
  auto [near, far] = MemoryConn::Pair();
  make({}, {near});
  attach();
  constexpr int kFlood = 1000;
  std::atomic<int> acks{0};
  std::atomic<size_t> ackBytes{0};
  std::thread reader([&, far = far] {
    std::vector<uint8_t> buf(2048);
    while (acks.load() < kFlood) {
      auto n = far->Read(buf);
      if (!n) return;
      if (parseProbeFrame(std::span<const uint8_t>(buf.data(), *n)).type == ProbeFrame::Type::kAck) {
        acks.fetch_add(1);
        ackBytes.fetch_add(*n);
      }
    }
  });
  ProbeNonce nonce{};
  for (int i = 0; i < kFlood; i++) {
    nonce[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(far->Write(frame(kProbeKindRequest, nonce)));
  }
  for (int i = 0; i < 1000 && acks.load() < kFlood; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(acks.load(), kFlood);
  EXPECT_EQ(ackBytes.load(), kFlood * kProbeFrameLen) << "never more than it received";
  // Counted just after each ack is written.
  EXPECT_TRUE(waitStats([](const Stats& s) { return s.ProbeAckSent == static_cast<uint64_t>(kFlood); }))
      << mgr->Stats().ProbeAckSent;
  (void)far->Close();
  reader.join();
}

// WireGuard datagrams that find the receive queue full are dropped and
// counted each, and told in the log once per burst, not once each: a
// flood grows the log by a line every kDropLineInterval at most.
TEST_F(ProbeTest, AFloodAtAFullQueueLogsOneLinePerBurst) {
  auto [near, far] = MemoryConn::Pair();
  make({}, {near});
  attach();
  constexpr uint64_t kQueue = 1024, kFlood = 5000;
  std::vector<uint8_t> wireguard(64, 0);
  wireguard[0] = 4;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kFlood; i++) ASSERT_TRUE(far->Write(wireguard));
  ASSERT_TRUE(waitStats([&](const Stats& s) { return s.RecvPackets + s.RecvQueueDrops == kFlood; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(mgr->Stats().RecvPackets, kQueue);
  EXPECT_EQ(mgr->Stats().RecvQueueDrops, kFlood - kQueue);
  const std::string line = "ice recv queue full; dropping packet from " + kPeer.substr(0, 12);
  ASSERT_TRUE(log.WaitFor(line, 10s));
  const size_t lines = log.Count("ice recv queue full");
  EXPECT_LE(lines, 1 + static_cast<size_t>(elapsed / kDropLineInterval)) << log.Text();
  // The first drop of the burst is told at once, in the line's own words.
  for (const auto& l : log.Lines()) {
    if (l.find("ice recv queue full") == std::string::npos) continue;
    EXPECT_EQ(l, line);
    break;
  }
}

// The daemon closes the manager while holding the lock its callbacks take:
// Close must return while onReady waits for that lock.
TEST_F(ProbeTest, CloseNeverWaitsForACallback) {
  auto [near, far] = MemoryConn::Pair();
  std::mutex daemonMu;
  std::promise<void> entered;
  ManagerOptions o;
  o.probe = fastTiming();
  make(o, {near}, false, [&](const std::string&) {
    entered.set_value();
    std::lock_guard lk(daemonMu);
  });
  Responder peer(far);
  std::unique_lock held(daemonMu);
  attach();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto closing = std::async(std::launch::async, [&] {
    mgr->ClosePeer(kPeer);
    (void)mgr->Close();
  });
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close waited for a callback";
  held.unlock();
  closing.wait();
  EXPECT_TRUE(mgr->WaitForTasks(10s)) << "the callback's task ends once the lock is free";
}

}  // namespace
}  // namespace holvane::ice
