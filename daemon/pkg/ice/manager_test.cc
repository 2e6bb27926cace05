// The manager's rules without a network of its own: who offers and how
// often, which signals make an agent, sending without a connection,
// closing, and that closing never waits for a task. The signalling is in
// memory; the agents are real (they connect in the lab tests).
#include "ice/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "base/counters.h"
#include "base/encoding.h"
#include "control/records.h"
#include "testsupport/log_lines.h"
#include "testsupport/memory_signal.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using control::SignalMessage;

// Two key texts, kHigh > kLow as texts ("kJCQ…" > "EBAQ…").
const std::string kHigh = Base64Encode(std::string(32, '\x90'));
const std::string kLow = Base64Encode(std::string(32, '\x10'));
const std::string kOther = Base64Encode(std::string(32, '\x50'));

SignalMessage offerFrom(const std::string& from, std::string type = "offer") {
  control::ICEOffer o{"ufrg", "passwordpasswordpassword", {"1 1 udp 2015363327 192.0.2.10 50000 typ host"}};
  return SignalMessage{std::move(type), from, "", control::ToJsonValue(o), {}};
}

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& m : managers) (void)m->Close();
    for (auto& m : managers) EXPECT_TRUE(m->WaitForTasks(20s)) << "a task outlived its manager's Close";
  }

  std::shared_ptr<Manager> make(const std::string& key) {
    ManagerOptions o;
    o.newAgent = [agents = agents](Config c) {
      agents->fetch_add(1);
      return NewAgent(std::move(c));
    };
    o.gatherWait = 2s;
    o.checkTimeout = 1s;
    auto signal = hub->Join(key);
    auto m = NewManager(key, {}, signal, nullptr, nullptr, log.Func(), o);
    signal->SetSignalHandler([weak = std::weak_ptr<Manager>(m)](const SignalMessage& msg) {
      if (auto mgr = weak.lock()) mgr->HandleSignal(msg);
    });
    managers.push_back(m);
    return m;
  }

  // The offers sent so far, each checked to come from kHigh.
  size_t offers() {
    auto sent = hub->Sent("offer");
    for (const auto& m : sent) EXPECT_EQ(m.From, kHigh);
    return sent.size();
  }

  std::shared_ptr<testsupport::MemorySignalHub> hub = testsupport::MemorySignalHub::Create();
  testsupport::LogLines log;
  std::shared_ptr<std::atomic<int>> agents = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Manager>> managers;
};

// A peer that floods its session with candidates gets a bounded number of
// them taken; the rest, and those the agent refuses, are counted, said once
// for the session, and cost the signalling task so little that another
// peer's offer is answered right after. A row for each kind of flood.
TEST_F(ManagerTest, ACandidateFloodIsBoundedCountedAndStarvesNoOne) {
  struct Case {
    const char* what;
    std::function<std::string(size_t, size_t)> text;  // of message i, candidate j
    size_t taken;
    const char* said;  // the one line of the session
  };
  // Host candidates of message i at `net`.0.i.*, each of another address and port.
  auto hostsIn = [](int net) {
    return [net](size_t i, size_t j) {
      return fmt::format("1 1 udp 2015363327 {}.0.{}.{} {} typ host", net, i, j % 250, 1024 + j);
    };
  };
  const Case cases[] = {
      {"more than the limit", hostsIn(203), kMaxRemoteCandidates,
       "more than 25 remote candidates; the rest are dropped"},
      {"unsafe addresses", hostsIn(127), 0,
       "ice: rejecting unsafe remote candidate address 127.0.0.0; further refused candidates are dropped"},
      {"texts that do not parse", [](size_t i, size_t j) { return fmt::format("not a candidate {} {}", i, j); }, 0,
       "unmarshal candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log = testsupport::LogLines();
    auto m = make(kLow);
    m->SetAllowedPeers({kHigh, kOther});
    m->StartPeer(Context::Background(), kHigh);  // the session the flood is for
    constexpr size_t kMessages = 50, kPerMessage = 400;
    for (size_t i = 0; i < kMessages; i++) {
      control::ICECandidates flood;
      for (size_t j = 0; j < kPerMessage; j++) flood.Candidates.push_back(c.text(i, j));
      m->HandleSignal(SignalMessage{"candidate", kHigh, "", control::ToJsonValue(flood), {}});
    }
    // And some for a peer without a session: dropped as well.
    m->HandleSignal(SignalMessage{
        "candidate", kOther, "", control::ToJsonValue(control::ICECandidates{{"1 1 udp 1 192.0.2.1 5 typ host"}}), {}});
    EXPECT_EQ(m->Stats().RemoteCandidateDrops, kMessages * kPerMessage - c.taken + 1);
    EXPECT_EQ(log.Count(c.said), 1u) << log.Text();
    EXPECT_EQ(log.Count("ice candidate "), 1u) << log.Text();
    EXPECT_EQ(log.Count("ice candidate " + kHigh.substr(0, 12) + ": "), 1u) << log.Text();

    m->HandleSignal(offerFrom(kOther));
    ASSERT_TRUE(hub->WaitForSent("answer", managers.size(), 10s)) << log.Text();
    EXPECT_EQ(hub->Sent("answer").back().To, kOther);
  }
}

TEST_F(ManagerTest, OnlyTheGreaterKeyOffersAndOneOfferAtATime) {
  auto low = make(kLow);
  low->StartPeer(Context::Background(), kHigh);
  EXPECT_EQ(agents->load(), 1) << "the session is made";
  low->StartPeer(Context::Background(), "");
  low->StartPeer(Context::Background(), kLow);
  EXPECT_EQ(agents->load(), 1) << "no session for the empty or the own key";

  // Offers wait in the hook until released.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> hooked{0};
  hub->SetSendHook([&](const SignalMessage& msg) -> Result<void> {
    if (msg.Type == "offer" && hooked.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return Ok();
  });
  auto high = make(kHigh);
  high->StartPeer(Context::Background(), kLow);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  high->StartPeer(Context::Background(), kLow);  // an offer is under way: nothing more
  release.set_value();
  ASSERT_TRUE(hub->WaitForSent("offer", 1, 10s));
  ASSERT_TRUE(high->WaitForTasks(10s));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(agents->load(), 2);

  // The offer reached the low side, which has no allowed peers yet: no
  // answer came, and the next StartPeer offers again on the same session.
  high->StartPeer(Context::Background(), kLow);
  ASSERT_TRUE(hub->WaitForSent("offer", 2, 10s));
  EXPECT_EQ(offers(), 2u);
  auto sent = hub->Sent("offer");
  EXPECT_EQ(sent[0].To, kLow);
  EXPECT_EQ(sent[0].Payload["ufrag"], sent[1].Payload["ufrag"]) << "the same agent and credentials";
  EXPECT_EQ(agents->load(), 2);
}

TEST_F(ManagerTest, SignalsOnlyWithAllowedPeers) {
  auto m = make(kHigh);
  const auto dropped = [&] { return log.Count("dropped: not a peer of this device"); };

  // Before any allowed set, and for keys outside it: no agent, no answer;
  // the refusals are told once for the burst (ASignalFloodLogsOneLinePerBurst).
  m->HandleSignal(offerFrom(kLow));
  EXPECT_EQ(log.Count("ice offer from " + kLow.substr(0, 12) + " dropped: not a peer of this device"), 1u)
      << log.Text();
  m->HandleSignal(offerFrom(kLow, "answer"));
  m->HandleSignal(SignalMessage{"candidate", kLow, "", {{"candidates", {"1 1 udp 1 192.0.2.10 5 typ host"}}}, {}});
  m->HandleSignal(SignalMessage{"join", "", "", nullptr, {kLow}});
  m->HandleSignal(SignalMessage{"paired", kOther, "", nullptr, {kLow}});
  m->SetAllowedPeers({kOther});
  m->HandleSignal(offerFrom(kLow));
  EXPECT_EQ(dropped(), 1u) << log.Text();
  EXPECT_TRUE(m->WaitForTasks(10s));
  EXPECT_EQ(agents->load(), 0);
  EXPECT_TRUE(hub->Sent().empty());

  // Senders that are no peer at all, and types nobody handles, are ignored
  // without a word; so is a candidate for a peer without a session.
  m->SetAllowedPeers({kLow, kOther});
  const size_t lines = log.Lines().size();
  m->HandleSignal(offerFrom(""));
  m->HandleSignal(offerFrom(kHigh));
  m->HandleSignal(offerFrom(kLow, "hello"));
  m->HandleSignal(SignalMessage{"candidate", kLow, "", {{"candidates", {"1 1 udp 1 192.0.2.10 5 typ host"}}}, {}});
  EXPECT_TRUE(m->WaitForTasks(10s));
  EXPECT_EQ(agents->load(), 0);
  EXPECT_EQ(log.Lines().size(), lines) << log.Text();

  // Payloads that do not decode are logged by kind.
  m->HandleSignal(SignalMessage{"offer", kLow, "", 42, {}});
  m->HandleSignal(SignalMessage{"answer", kLow, "", {{"ufrag", 7}}, {}});
  m->HandleSignal(SignalMessage{"candidate", kLow, "", {{"candidates", "x"}}, {}});
  for (const char* kind : {"offer", "answer", "candidate"}) {
    EXPECT_EQ(log.Count(std::string("ice ") + kind + " from " + kLow.substr(0, 12) + ": "), 1u) << log.Text();
  }

  // An allowed peer's offer is answered; a join of an allowed key makes
  // its session.
  m->HandleSignal(offerFrom(kLow));
  ASSERT_TRUE(hub->WaitForSent("answer", 1, 10s)) << log.Text();
  auto answer = hub->Sent("answer").at(0);
  EXPECT_EQ(answer.To, kLow);
  EXPECT_TRUE(answer.Payload["ufrag"].is_string());
  EXPECT_TRUE(answer.Payload["pwd"].is_string());
  EXPECT_EQ(agents->load(), 1);
  m->HandleSignal(SignalMessage{"join", "", "", nullptr, {kOther, kHigh, ""}});
  ASSERT_TRUE(hub->WaitForSent("offer", 1, 10s)) << "kHigh > kOther: this side offers";
  EXPECT_EQ(hub->Sent("offer").at(0).To, kOther);
  EXPECT_EQ(agents->load(), 2);
}

// A sender that repeats signals that are refused (from, or naming, a
// device that is no peer) or that do not decode grows the log by a line
// per burst of each kind (kDropLineInterval), whatever the number of
// messages, and makes no agent and no task.
TEST_F(ManagerTest, ASignalFloodLogsOneLinePerBurst) {
  auto m = make(kHigh);
  m->SetAllowedPeers({kLow});
  constexpr size_t kFlood = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kFlood; i++) {
    m->HandleSignal(offerFrom(kOther));
    m->HandleSignal(SignalMessage{"join", "", "", nullptr, {kOther}});
    m->HandleSignal(SignalMessage{"offer", kLow, "", 42, {}});
    m->HandleSignal(SignalMessage{"answer", kLow, "", 42, {}});
    m->HandleSignal(SignalMessage{"candidate", kLow, "", {{"candidates", "x"}}, {}});
  }
  const size_t bursts = 1 + static_cast<size_t>((std::chrono::steady_clock::now() - start) / kDropLineInterval);
  const std::string low = kLow.substr(0, 12);
  for (const std::string& line : {std::string("dropped: not a peer of this device"), "ice offer from " + low + ": ",
                                  "ice answer from " + low + ": ", "ice candidate from " + low + ": "}) {
    EXPECT_GE(log.Count(line), 1u) << line << "\n" << log.Text();
    EXPECT_LE(log.Count(line), bursts) << line;
  }
  // The first of a burst is told in its own words.
  EXPECT_EQ(log.Count("ice offer from " + kOther.substr(0, 12) + " dropped: not a peer of this device"), 1u);
  EXPECT_LE(log.Lines().size(), 4 * bursts);
  EXPECT_TRUE(m->WaitForTasks(10s));
  EXPECT_EQ(agents->load(), 0);
  EXPECT_TRUE(hub->Sent().empty());
}

TEST_F(ManagerTest, SendWithoutAConnectionCountsAnError) {
  auto m = make(kHigh);
  const std::vector<uint8_t> pkt = {1, 2, 3};
  auto r = m->Send(kLow, pkt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ice peer " + kLow.substr(0, 12) + " not connected");
  m->SetAllowedPeers({kLow});
  m->StartPeer(Context::Background(), kLow);  // a session, but no connection
  EXPECT_FALSE(m->Send(kLow, pkt));
  auto s = m->Stats();
  EXPECT_EQ(s.SendErrors, 2u);
  EXPECT_EQ(s.SentPackets, 0u);
  EXPECT_EQ(s.MaxPacketBytes, 0u);
  EXPECT_EQ(m->PeerRTTMs(kLow), 0);
  EXPECT_EQ(m->PeerRTTMs(kOther), 0);
}

TEST_F(ManagerTest, AClosedManagerAnswersErrors) {
  auto m = make(kHigh);
  m->SetAllowedPeers({kLow, kOther});
  m->StartPeer(Context::Background(), kLow);
  EXPECT_FALSE(m->Done().Done());
  // Close always succeeds; what it did shows below.
  (void)m->Close();
  (void)m->Close();  // again, harmlessly
  EXPECT_TRUE(m->Done().Done());

  m->StartPeer(Context::Background(), kOther);
  EXPECT_EQ(log.Count("ice session " + kOther.substr(0, 12) + ": ice manager closed"), 1u) << log.Text();
  m->HandleSignal(offerFrom(kLow));
  EXPECT_TRUE(log.WaitFor("ice accept session " + kLow.substr(0, 12) + ": ice manager closed", 10s)) << log.Text();
  EXPECT_FALSE(m->Send(kLow, std::vector<uint8_t>{1}));
  m->ClosePeer(kLow);
  EXPECT_EQ(m->PeerRTTMs(kLow), 0);
  EXPECT_EQ(agents->load(), 1) << "nothing new after Close";
  EXPECT_TRUE(m->WaitForTasks(20s));
}

// The daemon closes the manager while holding the lock that the manager's
// callbacks take. Here a signalling send waits for that lock: Close and
// ClosePeer must return all the same, and the task end once it is free.
TEST_F(ManagerTest, ClosingNeverWaitsForATask) {
  std::mutex callerMu;
  std::promise<void> entered;
  std::atomic<bool> once{false};
  hub->SetSendHook([&](const SignalMessage& msg) -> Result<void> {
    if (msg.Type == "offer" && !once.exchange(true)) {
      entered.set_value();
      std::lock_guard lk(callerMu);
    }
    return Ok();
  });
  auto m = make(kHigh);
  m->SetAllowedPeers({kLow});
  std::unique_lock held(callerMu);
  m->StartPeer(Context::Background(), kLow);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto closing = std::async(std::launch::async, [&] {
    m->ClosePeer(kLow);
    (void)m->Close();
  });
  const bool returned = closing.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close waited for a task that waits for the caller's lock";
  EXPECT_FALSE(m->WaitForTasks(100ms)) << "the task is still held";
  held.unlock();
  closing.wait();
  EXPECT_TRUE(m->WaitForTasks(20s));
}

TEST(StunURLs, GetTheSchemeWhenTheyLackIt) {
  EXPECT_EQ(ParseSTUNURLs({"stun:a:1", "b:3478", "", "stun:"}),
            (std::vector<std::string>{"stun:a:1", "stun:b:3478", "stun:", "stun:"}));
  EXPECT_EQ(shortKey("abc"), "abc");
  EXPECT_EQ(shortKey(kHigh), kHigh.substr(0, 12));
}

}  // namespace
}  // namespace holvane::ice
