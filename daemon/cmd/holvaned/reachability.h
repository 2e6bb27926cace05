// The reachability watch: every relay-only peer is checked for signs of
// life in the WireGuard device's state (a recent handshake, or received
// bytes that grew since the last pass). A peer that shows none for too long
// is reported unreachable once, and reachable again once, when it recovers.
// The records live in the daemon record (reach) and outlast a connection;
// the pass itself is the record's (daemon.h, reachability.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "routing/route.h"
#include "tun/interface.h"

namespace holvane::daemon {

// One relay-only peer as watched.
struct PeerReachState {
  TimePoint firstSeen;               // when the peer was first watched as relay-only
  uint64_t lastRx = 0;               // its received bytes at the previous pass
  bool haveLastRx = false;           // lastRx holds a sample
  TimePoint lastProgress;            // the last pass that saw it alive
  bool reportedUnreachable = false;  // it is reported unreachable now
};

// By peer key text (standard base64).
using ReachMap = std::map<std::string, PeerReachState>;

// One peer in a reading of the device.
struct PeerLiveness {
  int64_t lastHandshakeSec = 0;  // Unix seconds of the last handshake; 0 for none
  uint64_t rxBytes = 0;

  bool operator==(const PeerLiveness&) const = default;
};

// By the peer key's 64 lower-case hex digits, as the device writes it.
using LivenessMap = std::map<std::string, PeerLiveness>;

// A peer whose reported state flips in a pass.
struct ReachChange {
  std::string key;  // standard base64
  bool reachable = false;
};

// Reached only over the relay: no next hop, no direct path ready or
// pending, and a relay pair.
bool relayOnly(const routing::PeerRoute& r);

// Every peer's handshake time and received bytes in a device state text.
// Values that are not numbers read as 0.
LivenessMap parsePeerLiveness(std::string_view state);
// The same from the interface's device; its error is returned unchanged.
Result<LivenessMap> readPeerLiveness(tun::Interface& iface);

// The peer made progress: a handshake at most the staleness limit old at
// `nowUnix`, or more bytes than at the previous pass.
bool reachableFromSample(const PeerLiveness& sample, const PeerReachState& state, int64_t nowUnix);
// Watched past the grace period and without progress past the staleness
// limit.
bool flagUnreachable(TimePoint firstSeen, TimePoint lastProgress, TimePoint now, int64_t graceSec, int64_t staleSec);

// One pass over the route copies: updates `reach` for every relay-only
// peer, forgets the others, and returns the peers whose reported state
// flips, in route order. `now` is monotonic, `nowUnix` the wall clock.
std::vector<ReachChange> observeReachability(const std::vector<routing::PeerRoute>& routes, const LivenessMap& liveness,
                                             ReachMap& reach, TimePoint now, int64_t nowUnix);

}  // namespace holvane::daemon
