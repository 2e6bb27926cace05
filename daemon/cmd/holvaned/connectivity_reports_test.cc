// Connectivity reports: the series name, the transport rule and the texts
// of a relay fallback; the reports themselves, sent by a connected daemon
// to the stand-in control plane, are in connectivity_reports_flow_test.cc.
#include "holvaned/connectivity_reports.h"

#include <gtest/gtest.h>

#include <set>

namespace holvane::daemon {
namespace {

TEST(ConnectivityEpoch, TwentyTwoURLSafeCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string e = newConnectivityEpoch(RealClock());
    EXPECT_EQ(e.size(), 22u) << e;
    EXPECT_EQ(e.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << e;
    seen.insert(e);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ReportTransport, DirectThenRelayReasonsThenNothing) {
  struct Case {
    bool direct, reachable;
    const char* reason;
    const char* want;
  };
  const Case cases[] = {
      {true, true, "", "ice"},
      {true, false, "derp-baseline", "ice"},
      {false, true, "derp-baseline", "derp"},
      {false, true, "derp-fallback:direct-health-lost", "derp"},
      {false, true, "derp", "derp"},
      {false, true, "der", ""},
      {false, true, "", ""},
      {false, false, "unreachable", ""},
      {false, false, "derp-fallback", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportTransport(c.direct, c.reachable, c.reason), c.want) << c.direct << c.reachable << c.reason;
  }
}

TEST(RelayFallbackReport, ReasonAndReachabilityByRelayPair) {
  struct Case {
    bool relayPair;
    const char* reason;
    FallbackReport want;
  };
  const Case cases[] = {
      {true, "direct-health-lost", {true, "derp-fallback:direct-health-lost"}},
      {true, "", {true, "derp-fallback"}},
      {false, "direct-health-lost", {false, "direct-health-lost"}},
      {false, "", {false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayFallbackReport(c.relayPair, c.reason), c.want) << c.relayPair << c.reason;
    // The relay's reason names the relay as its transport; none otherwise.
    auto r = relayFallbackReport(c.relayPair, c.reason);
    EXPECT_EQ(reportTransport(false, r.reachable, r.reason), c.relayPair ? "derp" : "") << c.reason;
  }
}

}  // namespace
}  // namespace holvane::daemon
