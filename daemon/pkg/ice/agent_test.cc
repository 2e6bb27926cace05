// The agent without a network of its own: its settings, the remote
// candidates it takes or refuses, its credentials, roles and closing.
#include "ice/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "ice/interface_filter.h"

namespace holvane::ice {
namespace {

// Returns null after a recorded failure, so callers check the pointer before they use it. No
// OnCandidates is set.
std::unique_ptr<Agent> makeAgent(bool controlling = true) {
  Config cfg;
  cfg.Controlling = controlling;
  auto a = NewAgent(std::move(cfg));
  EXPECT_TRUE(a) << a.error().Text();
  return a ? std::move(*a) : nullptr;
}

TEST(AgentTest, StunEntriesParseInOrder) {
  Config cfg;
  // The first two entries are good and the last two are not. The error names the third, which
  // shows that parsing stops at the first bad entry.
  cfg.STUNServers = {"stun:198.51.100.1:3478", "stun:[2001:db8::1]:3478", "stun.example.org", "stun:x:y"};
  auto a = NewAgent(cfg);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "parse STUN URL \"stun.example.org\": missing \"stun:\" scheme");
  // The port may be left out of an entry.
  cfg.STUNServers = {"stun:198.51.100.1", "stun:[2001:db8::1]:3478"};
  EXPECT_TRUE(NewAgent(cfg));
}

TEST(AgentTest, RemoteCandidates) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent);
  const std::string tail = " 50000 typ host";
  // Loopback, link-local, unspecified and multicast addresses, with loopback also in its
  // IPv4-mapped form. The error repeats the address as it was written, not in a normalized form.
  for (const char* addr :
       {"127.0.0.1", "::1", "::ffff:127.0.0.1", "169.254.1.1", "fe80::1", "0.0.0.0", "::", "224.0.0.1"}) {
    auto r = agent->AddRemoteCandidate(std::string("1 1 udp 2015363327 ") + addr + tail);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().Text(), std::string("ice: rejecting unsafe remote candidate address ") + addr);
  }
  // Private addresses are accepted, both as the candidate's own and as the related one, and so are
  // a "candidate:" prefix and an upper-case transport.
  for (const char* ok : {"1 1 udp 2015363327 192.168.1.10 50000 typ host",
                         "candidate:2 1 udp 1677721855 203.0.113.7 40001 typ srflx raddr 10.0.1.2 rport 50000",
                         "3 1 UDP 1 2001:db8::1 9 typ host"}) {
    EXPECT_TRUE(agent->AddRemoteCandidate(ok)) << ok;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      // A peer's host name is never looked up: the agent cannot read it.
      {"1 1 udp 2015363327 peer.example 50000 typ host", "unmarshal candidate: not a candidate the ICE agent can use"},
      {"1 1 udp 2015363327 192.168.1.10 50000 typ nonsense", "unmarshal candidate: not a candidate"},
      {"1 1 udp 2015363327 192.168.1.10 99999 typ host", "unmarshal candidate: port \"99999\" out of range"},
      {"garbage", "unmarshal candidate: too few fields"},
  };
  for (const auto& b : bad) {
    auto r = agent->AddRemoteCandidate(b.text);
    ASSERT_FALSE(r) << b.text;
    // Finding the text at position 0 means the message starts with it; what follows, such as the
    // quoted candidate, is left open.
    EXPECT_EQ(r.error().Text().rfind(b.error, 0), 0u) << r.error().Text();
  }
}

// Held for the peer's credentials or added after them, an agent takes a
// bounded number of its peer's candidates: a text it has already is taken
// again without effect, a refused one takes no place, and past the limit
// every new one is refused.
TEST(AgentTest, TakesABoundedNumberOfRemoteCandidates) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent);
  auto text = [](size_t i) { return "1 1 udp 2015363327 203.0.113." + std::to_string(i + 1) + " 50000 typ host"; };
  // Refused candidates come first on purpose: if they took places, the last additions of the next
  // loop would fail.
  for (size_t i = 0; i < 5; i++) {
    EXPECT_FALSE(agent->AddRemoteCandidate("1 1 udp 1 127.0.0." + std::to_string(i + 1) + " 5 typ host"));
  }
  for (size_t i = 0; i < kMaxRemoteCandidates; i++) EXPECT_TRUE(agent->AddRemoteCandidate(text(i))) << i;
  struct Case {
    std::string text;
    bool taken;
  };
  // The first three are candidates the agent already has, written with a prefix or a trailing
  // space in two cases, and are taken although it is full. The last two are valid but new, so only
  // the limit can refuse them.
  const Case cases[] = {
      {text(0), true},
      {"candidate:" + text(3), true},
      {text(kMaxRemoteCandidates - 1) + " ", true},
      {text(kMaxRemoteCandidates), false},
      {"1 1 udp 2015363327 192.168.1.10 50000 typ host", false},
  };
  for (const auto& c : cases) {
    auto r = agent->AddRemoteCandidate(c.text);
    EXPECT_EQ(bool(r), c.taken) << c.text;
    if (!c.taken) EXPECT_TRUE(r.error().Is(kErrCandidateLimit)) << r.error().Text();
  }
  EXPECT_TRUE(agent->Close());
  // A text the agent already had is refused too: being closed is checked ahead of the duplicate.
  EXPECT_TRUE(agent->AddRemoteCandidate(text(0)).error().Is(kErrClosed));
}

TEST(AgentTest, CredentialsAndRoles) {
  auto a = makeAgent(true), b = makeAgent(false);
  ASSERT_TRUE(a && b);
  auto ca = a->Credentials(), cb = b->Credentials();
  ASSERT_TRUE(ca && cb);
  // ICE requires at least 4 characters for the user name fragment and 22 for the password.
  EXPECT_GE(ca->Ufrag.size(), 4u);
  EXPECT_GE(ca->Pwd.size(), 22u);
  EXPECT_NE(ca->Ufrag, cb->Ufrag);
  EXPECT_NE(ca->Pwd, cb->Pwd);
  EXPECT_EQ(a->Credentials()->Pwd, ca->Pwd) << "the same for the agent's life";

  auto ctx = Context::Background();
  // The credentials are a real peer's, so the role is the only thing wrong with this call and with
  // the Dial below.
  auto wrong = a->Accept(ctx, cb->Ufrag, cb->Pwd);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "ice: accept needs an agent made as the controlled side");
  wrong = b->Dial(ctx, ca->Ufrag, ca->Pwd);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "ice: dial needs an agent made as the controlling side");
}

TEST(AgentTest, ClosedAgentRefusesEverything) {
  auto a = makeAgent();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(a->Close()) << "closing again does nothing";
  EXPECT_TRUE(a->GatherCandidates().error().Is(kErrClosed));
  EXPECT_TRUE(a->AddRemoteCandidate("1 1 udp 1 192.168.1.10 5 typ host").error().Is(kErrClosed));
  EXPECT_TRUE(a->Credentials().error().Is(kErrClosed));
  // The agent was made as the controlling side, so the error comes from its being closed and not
  // from its role.
  EXPECT_TRUE(a->Dial(Context::Background(), "ufrag", "pwdpwdpwdpwdpwdpwdpwdpwd").error().Is(kErrClosed));
}

TEST(AgentTest, GathersOnceAndReportsOnce) {
  // The callbacks hold these by reference and may run on another thread. Being declared before the
  // agents, they are destroyed after them.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  Config cfg;
  cfg.OnCandidates = [&](std::vector<std::string> found) {
    std::lock_guard lk(mu);
    calls++;
    for (const auto& c : found) EXPECT_EQ(c.substr(0, 10).find("candidate"), std::string::npos) << c;
    cv.notify_all();
  };
  auto a = NewAgent(cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->GatherCandidates());
  // Fails whether or not the first gathering has ended by now: an agent gathers once in its life.
  auto again = (*a)->GatherCandidates();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "ice: gathering already started");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls > 0; }));
  // Released before Close, because a callback needs this mutex and a Close that waited for one
  // would never return.
  lk.unlock();
  (*a)->Close();
  lk.lock();
  // Counted after Close, so a second report made up to then would show.
  EXPECT_EQ(calls, 1);

  // With every interface excluded there is nothing to gather: the gathering
  // ends within GatherCandidates, with no candidates. Without OnCandidates
  // that end calls nothing (a call of the missing function would end the
  // test here).
  auto listed = ListInterfaceAddresses();
  ASSERT_TRUE(listed) << listed.error().Text();
  Config none;
  // The filter goes by name, and an interface with several addresses is simply listed more than
  // once.
  for (const auto& addr : *listed) none.ExcludeInterfaces.push_back(addr.Name);
  // Tells "not reported yet" from "reported with no candidates", which an empty vector alone could
  // not.
  std::optional<std::vector<std::string>> nothing;
  none.OnCandidates = [&](std::vector<std::string> found) {
    std::lock_guard lk(mu);
    nothing = std::move(found);
    cv.notify_all();
  };
  auto empty = NewAgent(none);
  ASSERT_TRUE(empty);
  // The mutex is held during this call. The report therefore has to come from another thread,
  // which waits until wait_for lets go of the lock; a callback run directly from here would block
  // for good.
  ASSERT_TRUE((*empty)->GatherCandidates());
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return nothing.has_value(); }));
  EXPECT_EQ(*nothing, std::vector<std::string>{});
  lk.unlock();

  none.OnCandidates = nullptr;
  auto quiet = NewAgent(none);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->GatherCandidates());
}

}  // namespace
}  // namespace holvane::ice
