// Two agents in two network namespaces of the NAT lab, both on the public
// segment: they connect and carry datagrams; deadlines, cancellation and
// Close end a wait at once; many agents leave nothing behind. Needs root.
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "ice/candidate_text.h"
#include "ice/event_loop.h"
#include "testsupport/ice_pair.h"

namespace holvane::ice {
namespace {

using testsupport::CandidateTiming;
using testsupport::CandidateType;
using testsupport::ConnectPair;
using testsupport::LabAgent;
using testsupport::SendAndReceive;

using namespace std::chrono_literals;
using testsupport::Nat;
using testsupport::NatLab;

constexpr auto kGatherTimeout = 10s;

class AgentLabTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function only. The test body is then left out by gtest, but the
  // SetUp of a derived fixture goes on and has to ask IsSkipped itself.
  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  }
  // A failed ASSERT here leaves only this function, so test bodies call it inside
  // ASSERT_NO_FATAL_FAILURE; without that a test would go on with a null lab.
  void build(bool stun = true) {
    NatLab::Options o;
    o.peers = {Nat::kOpen, Nat::kOpen};
    o.stun = stun;
    auto l = NatLab::Build(o);
    ASSERT_TRUE(l) << l.error().Text();
    lab = std::move(*l);
  }
  // A pair needs one agent of each role, since Dial refuses the controlled side and Accept the
  // controlling one.
  Config config(bool controlling, Duration timeout = kCheckTimeout) {
    Config c;
    c.Controlling = controlling;
    c.CheckTimeout = timeout;
    return c;
  }

  // Null until build has run. As a member of the fixture it outlives the agents, which are locals
  // of the test bodies.
  std::unique_ptr<NatLab> lab;
};

TEST_F(AgentLabTest, TwoAgentsConnectAndEcho) {
  ASSERT_NO_FATAL_FAILURE(build());
  LabAgent a, b;
  ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
  ASSERT_TRUE(b.Make(*lab, 1, config(false), kGatherTimeout));

  // The texts are ours: no prefix, a lower-case transport; host candidates
  // come first, in the order found, and only from the lab's own address.
  for (const LabAgent* side : {&a, &b}) {
    auto found = side->Candidates();
    ASSERT_FALSE(found.empty());
    for (const auto& c : found) {
      EXPECT_FALSE(c.starts_with("candidate:") || c.starts_with("a=")) << c;
      auto f = parseCandidateText(c);
      ASSERT_TRUE(f) << c;
      EXPECT_EQ(f->Transport, "udp") << c;
      EXPECT_FALSE(IpAddr::Parse(f->Address)->IsLinkLocalUnicast()) << "fe80:: is never gathered: " << c;
    }
    EXPECT_EQ(CandidateType(found.front()), "host");
  }
  EXPECT_NE(a.Candidates().front().find(" 198.51.100.10 "), std::string::npos) << a.Candidates().front();

  auto r = ConnectPair(a, b, CandidateTiming::kBeforeChecks);
  ASSERT_TRUE(r.dialed) << r.dialed.error().Text();
  ASSERT_TRUE(r.accepted) << r.accepted.error().Text();
  EXPECT_EQ(a.conn->LocalAddr().Addr.String(), "198.51.100.10");
  EXPECT_EQ(a.conn->RemoteAddr().Addr.String(), "198.51.100.11");
  // Nothing translates addresses between two open peers, so what A sees as its remote end is
  // exactly what B has as its local one, port included.
  EXPECT_EQ(a.conn->RemoteAddr(), b.conn->LocalAddr());
  EXPECT_EQ(CandidateType(a.conn->RemoteCandidate()), "host");

  for (int i = 0; i < 20; i++) {
    std::string ping = "ping " + std::to_string(i);
    auto got = SendAndReceive(*a.conn, *b.conn, ping, 5s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, ping);
    // Sends back what B received rather than the original, so each round checks both directions
    // with the same bytes.
    auto back = SendAndReceive(*b.conn, *a.conn, *got, 5s);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, ping);
  }
  // A datagram longer than the reader's buffer is cut to it, as UDP does.
  const std::string big(1400, 'x');
  ASSERT_TRUE(a.conn->Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  uint8_t small[10];
  auto n = b.conn->Read(small);
  ASSERT_TRUE(n);
  // The cut is no error: Read succeeds and returns the 10 bytes it stored, not the 1400 that were
  // sent.
  EXPECT_EQ(*n, sizeof small);
  EXPECT_EQ(a.CandidateReports(), 1) << "one report per agent, however long it lives";
  EXPECT_EQ(b.CandidateReports(), 1);
}

TEST_F(AgentLabTest, CandidatesThatArriveDuringTheChecks) {
  // No STUN server is needed: both peers are on the same segment and reach each other by their
  // host candidates.
  ASSERT_NO_FATAL_FAILURE(build(false));
  LabAgent a, b;
  ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
  ASSERT_TRUE(b.Make(*lab, 1, config(false), kGatherTimeout));
  auto r = ConnectPair(a, b, CandidateTiming::kDuringChecks);
  ASSERT_TRUE(r.dialed) << r.dialed.error().Text();
  ASSERT_TRUE(r.accepted) << r.accepted.error().Text();
  auto got = SendAndReceive(*b.conn, *a.conn, "late", 5s);
  ASSERT_TRUE(got) << got.error().Text();
}

// B's datagrams never arrive (dropped on the public segment), so A's checks
// go unanswered: only A's own deadline, its context or Close ends Dial.
class SilentPeerTest : public AgentLabTest {
 protected:
  // The base SetUp returns here even when it has skipped the test, so without the IsSkipped check
  // the lab would be built without root.
  void SetUp() override {
    AgentLabTest::SetUp();
    if (IsSkipped()) return;
    build(false);
    auto cut = lab->SetLoss(1, 100);
    ASSERT_TRUE(cut) << cut.error().Text();
  }
  // B is a real agent that lends its candidates and credentials but never accepts. Only Dial
  // itself is timed, so the time B takes to gather is not in the result. The checks are EXPECT
  // because an ASSERT needs a function that returns void.
  Result<std::shared_ptr<Conn>> dialSilent(LabAgent& a, const Context& ctx, Duration* took) {
    LabAgent b;
    EXPECT_TRUE(b.Make(*lab, 1, config(false), kGatherTimeout));
    for (const auto& c : b.Candidates()) EXPECT_TRUE(a.agent->AddRemoteCandidate(c));
    auto start = std::chrono::steady_clock::now();
    auto r = a.agent->Dial(ctx, b.credentials.Ufrag, b.credentials.Pwd);
    *took = std::chrono::steady_clock::now() - start;
    return r;
  }
};

TEST_F(SilentPeerTest, DialFailsAtItsDeadline) {
  LabAgent a;
  ASSERT_TRUE(a.Make(*lab, 0, config(true, 800ms), kGatherTimeout));
  Duration took{};
  auto r = dialSilent(a, Context::Background(), &took);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << r.error().Text();
  // The lower bound shows that Dial waited for its deadline instead of failing early; the upper
  // one, 2.3 s in all, leaves room for a slow machine.
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 800ms + 1500ms);
}

TEST_F(SilentPeerTest, DialEndsWithItsContext) {
  LabAgent a;
  ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The 300 ms run from here, while dialSilent still has to make B, so the cancel may come early
  // in Dial or even before it. That is why only an upper bound is checked below.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Duration took{};
  auto r = dialSilent(a, ctx, &took);
  // Joined before the first ASSERT: a return from the test with the thread still joinable would
  // end the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Text();
  EXPECT_LT(took, 300ms + 1s);
}

TEST_F(SilentPeerTest, CloseWakesDial) {
  LabAgent a;
  ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    a.agent->Close();
  });
  Duration took{};
  auto r = dialSilent(a, Context::Background(), &took);
  closer.join();
  ASSERT_FALSE(r);
  // The error tells which of the three endings it was: closing gives kErrClosed, not the
  // deadline's or the context's error.
  EXPECT_TRUE(r.error().Is(kErrClosed)) << r.error().Text();
  EXPECT_LT(took, 300ms + 1s);
}

TEST_F(AgentLabTest, CloseWakesReadAndEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(build(false));
  LabAgent a, b;
  ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
  ASSERT_TRUE(b.Make(*lab, 1, config(false), kGatherTimeout));
  auto r = ConnectPair(a, b, CandidateTiming::kBeforeChecks);
  ASSERT_TRUE(r.dialed && r.accepted);

  // Closing the connection closes the agent…
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    a.conn->Close();
  });
  uint8_t buf[64];
  auto start = std::chrono::steady_clock::now();
  // B sends nothing, so this Read can only end through the Close on the other thread.
  auto n = a.conn->Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kErrClosed)) << n.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 1s);
  EXPECT_TRUE(a.conn->Write(std::span(buf, 4)).error().Is(kErrClosed));
  // The agent itself was never closed by name; its refusal shows that closing the connection
  // reached it.
  EXPECT_TRUE(a.agent->Credentials().error().Is(kErrClosed));

  // …and closing the agent ends its connection.
  std::thread agentCloser([&] {
    std::this_thread::sleep_for(300ms);
    b.agent->Close();
  });
  start = std::chrono::steady_clock::now();
  n = b.conn->Read(buf);
  agentCloser.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kErrClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 1s);
}

// Leaves out "." and "..", and returns 0 for a directory that cannot be opened. For /proc/self/fd
// the count includes the descriptor opendir itself holds; it is there in every reading, so
// comparisons are not affected.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Resources {
  size_t threads, fds, sources;
  bool operator==(const Resources&) const = default;
};

Resources resources() {
  return {countEntries("/proc/self/task"), countEntries("/proc/self/fd"), EventLoop::Shared().SourceCount()};
}

// Lets gtest print the three counts when a comparison fails, instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Resources& r) {
  return os << r.threads << " threads, " << r.fds << " descriptors, " << r.sources << " event sources";
}

TEST_F(AgentLabTest, ManyAgentsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(build());
  constexpr int kAgents = 300;
  // An ASSERT in here ends only this one call, so the loop below asks HasFatalFailure after each.
  // In a cycle that does not connect, no Dial follows, and Close finds the agent with its remote
  // candidate still unused.
  auto cycle = [&](bool connect) {
    LabAgent a;
    ASSERT_TRUE(a.Make(*lab, 0, config(true), kGatherTimeout));
    ASSERT_TRUE(a.agent->AddRemoteCandidate("1 1 udp 2015363327 198.51.100.11 9 typ host"));
    if (connect) {
      LabAgent b;
      ASSERT_TRUE(b.Make(*lab, 1, config(false), kGatherTimeout));
      auto r = ConnectPair(a, b, CandidateTiming::kBeforeChecks);
      ASSERT_TRUE(r.dialed && r.accepted);
    }
    a.agent->Close();
  };
  // The first agents start what lives as long as the process: the event
  // loop, the deadline timer, the library's own first-use state.
  cycle(true);
  cycle(false);
  // Reads the counts every 50 ms until they equal the wanted ones, for 10 s at most, and returns
  // the last reading, so that a failure shows what was left over.
  auto settled = [](const Resources& want) {
    Resources now = resources();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !(now == want) && std::chrono::steady_clock::now() < deadline; now = resources()) {
      std::this_thread::sleep_for(50ms);  // report threads end on their own
    }
    return now;
  };
  // Taken once the warm-up's report threads have ended.
  Resources before = resources();
  // The baseline is settled when two readings 100 ms apart agree: with 9, 8 and 8 threads in turn,
  // and the rest unchanged, it is the reading with 8. A baseline taken too early would count
  // threads about to end and could never be matched again.
  for (Resources again = before;; before = again) {
    std::this_thread::sleep_for(100ms);
    if ((again = resources()) == before) break;
  }
  for (int i = 0; i < kAgents; i++) {
    // Connects at 0, 50, 100, 150, 200 and 250, which makes 6 pairs; the other 294 cycles only
    // gather, take a candidate and close.
    cycle(i % 50 == 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(settled(before), before);
}

}  // namespace
}  // namespace holvane::ice
