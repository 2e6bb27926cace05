// The path state the table keeps: the setters' answers and what Replace
// carries over.
#include "routing/table.h"

#include <gtest/gtest.h>

#include <functional>

#include "routing/testing.h"

namespace holvane::routing {
namespace {

using namespace testing;

// Falls back to a default route when the table is empty, so a wrong count shows as a failed
// expectation and not as a read past the end.
PeerRoute only(const Table& t) {
  auto all = t.All();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? PeerRoute{} : all[0];
}

// Route states, made through the setters as path management makes them.
PeerRoute fresh() { return Addressed(1); }
void toPending(Table& t) { t.SetDERPFallback(TestKey(1), "lost"); }  // on a route without a relay pair
void toReady(Table& t) { t.SetICEReady(TestKey(1), true); }

// Checks the setter's answer together with the state it leaves. For a pending route,
// SetICEReady(false) answers true although the flag was already false, because pending alone
// counts as a change. It leaves both the wait and the error "lost" in place.
TEST(Table, SettersSayWhetherThePathStateChanged) {
  struct Case {
    const char* name;
    PeerRoute start;
    std::function<void(Table&)> before;  // brings the route to its state
    std::function<bool(Table&)> call;
    bool changed;
    bool ready, pending;
    std::string lastError;
    bool nextHop;
  };
  // Returns a call that runs later, once the table exists. The value is captured by copy, since
  // the parameter is gone by then.
  auto ready = [](bool r) { return [r](Table& t) { return t.SetICEReady(TestKey(1), r); }; };
  auto fallback = [](const char* why) { return [why](Table& t) { return t.SetDERPFallback(TestKey(1), why); }; };
  const Case cases[] = {
      {"ready on a fresh route", fresh(), nullptr, ready(true), true, true, false, "", false},
      {"ready again", fresh(), toReady, ready(true), false, true, false, "", false},
      {"not ready on a fresh route", fresh(), nullptr, ready(false), false, false, false, "", false},
      {"not ready on a ready route", fresh(), toReady, ready(false), true, false, false, "", false},
      {"not ready on a pending route keeps it pending", fresh(), toPending, ready(false), true, false, true, "lost",
       false},
      {"ready on a pending route ends the wait and the error", fresh(), toPending, ready(true), true, true, false, "",
       false},
      {"ready behind a next hop drops the hop and the error", Behind(1, 2),
       [](Table& t) { t.SetDERPFallback(TestKey(1), "old"); }, ready(true), true, true, false, "", false},
      {"fallback without a relay pair waits", fresh(), nullptr, fallback("lost"), true, false, true, "lost", false},
      {"the same fallback again", fresh(), toPending, fallback("lost"), false, false, true, "lost", false},
      {"a fallback with a new reason", fresh(), toPending, fallback("again"), true, false, true, "again", false},
      {"fallback with a relay pair does not wait", Relayed(1), nullptr, fallback("lost"), true, false, false, "lost",
       false},
      {"the same relay fallback again", Relayed(1), fallback("lost"), fallback("lost"), false, false, false, "lost",
       false},
      {"fallback of a ready route", Relayed(1), toReady, fallback("lost"), true, false, false, "lost", false},
      {"fallback leaves the next hop", Behind(1, 2), nullptr, fallback("lost"), true, false, true, "lost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    // The table is empty before this, so nothing is carried over and the route starts exactly as
    // given.
    t.Replace({c.start});
    // Cases without a preparation pass nullptr, and calling an empty std::function would throw.
    if (c.before) c.before(t);
    EXPECT_EQ(c.call(t), c.changed);
    PeerRoute r = only(t);
    EXPECT_EQ(r.ICEReady, c.ready);
    EXPECT_EQ(r.ICEPending, c.pending);
    EXPECT_EQ(r.LastError, c.lastError);
    EXPECT_EQ(r.NextHop.has_value(), c.nextHop);
  }
}

TEST(Table, SettersIgnoreUnknownPeers) {
  Table t;
  t.Replace({Relayed(1)});
  EXPECT_FALSE(t.SetICEReady(TestKey(2), true));
  EXPECT_FALSE(t.SetDERPFallback(TestKey(2), "lost"));
  // Compares the whole route, so it shows both that peer 1 was left alone and that no entry was
  // made for peer 2.
  EXPECT_EQ(only(t), Relayed(1));
}

// Runs two Replace calls with a state change between them. Behind a next hop the old state
// decides: a ready route loses the hop and stays ready, while one that is not ready takes over
// neither error nor direct address. Without a next hop, ready flag, wait and error are merged one
// by one.
TEST(Table, ReplaceCarriesThePathStateOfPeersThatStay) {
  PeerRoute withAddr = Relayed(1);
  withAddr.DirectAddr = AddrPort::Parse("192.0.2.1:41641").value();
  struct Case {
    const char* name;
    PeerRoute before;
    std::function<void(Table&)> state;
    PeerRoute after;                       // what the control plane sends next
    std::function<void(PeerRoute&)> want;  // applied to `after` to give the expected route
  };
  const Case cases[] = {
      {"a ready route that gains a next hop stays ready without it", Relayed(1), toReady, Behind(1, 2),
       [](PeerRoute& r) {
         // The expected route has no next hop although the new record names one, because the
         // validated direct path wins.
         r.NextHop.reset();
         r.ICEReady = true;
       }},
      {"a route that is not ready starts fresh behind a next hop, direct address and all", withAddr,
       [](Table& t) { t.SetDERPFallback(TestKey(1), "lost"); }, Behind(1, 2), [](PeerRoute&) {}},
      {"a pending route that gains a relay pair stops waiting and keeps its error", fresh(), toPending, Relayed(1),
       [](PeerRoute& r) { r.LastError = "lost"; }},
      {"a pending route without a relay pair keeps waiting", fresh(), toPending, fresh(),
       [](PeerRoute& r) {
         // The new record brings neither a relay pair nor an error of its own, so both the wait
         // and the old reason survive.
         r.ICEPending = true;
         r.LastError = "lost";
       }},
      {"a ready route stays ready", Relayed(1), toReady, Relayed(1), [](PeerRoute& r) { r.ICEReady = true; }},
      {"its own last error wins", Relayed(1), [](Table& t) { t.SetDERPFallback(TestKey(1), "lost"); },
       [] {
         PeerRoute r = Relayed(1);
         // Replace copies the old error only into an empty field, so "new" is not overwritten by
         // "lost".
         r.LastError = "new";
         return r;
       }(),
       [](PeerRoute&) {}},
      {"the direct address stays when none comes", withAddr, nullptr, Relayed(1),
       [&](PeerRoute& r) { r.DirectAddr = withAddr.DirectAddr; }},
      {"a new direct address wins", withAddr, nullptr,
       [] {
         PeerRoute r = Relayed(1);
         r.DirectAddr = AddrPort::Parse("192.0.2.9:1").value();
         return r;
       }(),
       [](PeerRoute&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Replace({c.before});
    if (c.state) c.state(t);
    t.Replace({c.after});
    // Starts from the new record, so whatever the case does not change must come from that record
    // and not from the old route.
    PeerRoute want = c.after;
    c.want(want);
    EXPECT_EQ(only(t), want);
  }
}

TEST(Table, ReplaceKeepsExactlyTheGivenPeersAndTheLaterOfTwins) {
  Table t;
  t.Replace({Relayed(1), Relayed(2)});
  PeerRoute twin = Relayed(3);
  twin.Name = "first";
  PeerRoute later = Relayed(3);
  later.Name = "second";
  // Peer 1 leaves, peer 2 stays and peer 3 comes twice. Both twins map to one key and the second
  // overwrites the first, which gives two routes, not three.
  t.Replace({Relayed(2), twin, later});
  auto all = t.All();
  // Ends the test on a wrong count, before the elements are read.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Relayed(2));
  EXPECT_EQ(all[1].Name, "second");
}

// Next hop and direct address are optionals that hold their values in place, so copying a route
// copies them too and no change made through the copy reaches the table.
TEST(Table, AllGivesCopiesThatCallersMayChange) {
  Table t;
  PeerRoute r = Behind(1, 2);
  r.DirectAddr = AddrPort::Parse("192.0.2.1:1").value();
  t.Replace({r});
  auto copy = t.All();
  // The route was made with a next hop, so the optional holds a key here. The change overwrites
  // that key's bytes in the copy.
  copy[0].NextHop->fill(9);
  copy[0].DirectAddr->Port = 2;
  copy[0].LatencyMs = 5;
  // Reads the table again and compares all fields, latency included, with the route as it was put
  // in.
  EXPECT_EQ(only(t), r);
}

}  // namespace
}  // namespace holvane::routing
