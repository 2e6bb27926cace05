// Connectivity reports: how this device reaches each peer of the entered
// network (over a direct path, over the relay, or not at all), told to the
// control plane peer by peer. Each report carries the reporter epoch, which
// names the series, and a sequence number per network and peer within it,
// so the control plane can order reports that arrive out of order. The
// state lives in the daemon record; the operations that use it are the
// record's (daemon.h, connectivity_reports.cc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/work_queue.h"
#include "control/interfaces.h"
#include "control/records.h"

namespace holvane::daemon {

// The report's "source": what made it.
inline constexpr std::string_view kSourceICE = "ice";
inline constexpr std::string_view kSourceReachability = "reachability";
inline constexpr std::string_view kSourceDERPBaseline = "derp_baseline";

// The report's "reason".
inline constexpr std::string_view kReasonDERPBaseline = "derp-baseline";
inline constexpr std::string_view kReasonDERPFallback = "derp-fallback";
inline constexpr std::string_view kReasonUnreachable = "unreachable";
inline constexpr std::string_view kReasonDERPRecovery = "derp-recovery";

// The report's "transport".
inline constexpr std::string_view kTransportICE = "ice";
inline constexpr std::string_view kTransportDERP = "derp";

// A new series name: 16 random bytes in unpadded URL-safe base64 (22
// characters); the clock's time in nanoseconds should the random source
// fail.
std::string newConnectivityEpoch(Clock& clock);

// "ice" over a direct path; "derp" when reachable for a reason of the
// relay's ("derp..."); else empty.
std::string reportTransport(bool direct, bool reachable, std::string_view reason);

// What a relay fallback reports for a peer: reachable over its relay pair
// ("derp-fallback", with ":" and the fallback reason when there is one),
// or, without a relay pair, not reachable for the fallback reason itself.
struct FallbackReport {
  bool reachable = false;
  std::string reason;

  bool operator==(const FallbackReport&) const = default;
};
FallbackReport relayFallbackReport(bool hasRelayPair, std::string_view reason);

// A report made under connMu, to be sent once it is released: the
// connection's client, context and report sender with it, so that the send
// belongs to the connection that numbered it.
struct PendingReport {
  std::shared_ptr<control::ControlClient> client;
  Context ctx = Context::Background();
  control::ConnectivityReport report;
  std::shared_ptr<WorkQueue> sender;
};

}  // namespace holvane::daemon
