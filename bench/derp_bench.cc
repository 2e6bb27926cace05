// holvane-derp-bench: throughput and round-trip time between two of our
// WireGuard devices whose only path is the test relay (a RelayedPair in
// network namespaces). TCP throughput with iperf3 both ways, round-trip
// time with ping through the tunnel and, for comparison, over the veth
// links to the relay's host. Measures only; it never judges the figures.
//
//   holvane-derp-bench [-seconds 10] [-plain]
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/flags.h"
#include "testsupport/child_process.h"
#include "testsupport/relayed_pair.h"
#include "tunnel_measure.h"

using namespace holvane;

int main(int argc, char** argv) {
  FlagSet flags("holvane-derp-bench");
  int64_t seconds = 10;
  bool plain = false;
  flags.Int("seconds", &seconds, 10, "length of each throughput run", 1, 600);
  flags.Bool("plain", &plain, false, "relay over plain HTTP instead of TLS");
  flags.ParseOrExit(argc, argv);

  if (!testsupport::HaveRoot()) {
    std::puts("derp bench: needs root");
    return 1;
  }
  for (const char* tool : {testsupport::kPingProgram, bench::kIperf}) {
    if (!std::filesystem::exists(tool)) {
      std::printf("derp bench: %s is missing\n", tool);
      return 1;
    }
  }
  if (!plain) testsupport::TestCA::Shared().TrustForProcess();

  testsupport::RelayedPair::Options o;
  o.tls = !plain;
  // The test relay serves every client from one thread, so a burst read
  // from one client lands in the other's queue at once; a deeper queue than
  // a standard relay's 32 keeps the test relay's own drops out of the figures.
  o.relayQueueDepth = 1024;
  auto pair = testsupport::RelayedPair::Build(o);
  if (!pair) {
    std::printf("derp bench: %s\n", pair.error().Text().c_str());
    return 1;
  }
  auto& p = **pair;
  if (!p.lab.Exec(p.nsA, testsupport::kPingProgram, {"-c", "3", "-i", "0.2", "-w", "30", "-q", p.b.tunnelIp})) {
    std::puts("derp bench: the relayed tunnel does not come up");
    return 1;
  }
  double veth = bench::PingRtt(p.lab, p.nsA, testsupport::RelayedPair::kRelayAddress);
  double tunnel = bench::PingRtt(p.lab, p.nsA, p.b.tunnelIp);
  double up = bench::IperfMbps(p.lab, p.nsA, p.nsB, p.b.tunnelIp, static_cast<int>(seconds), false);
  double down = bench::IperfMbps(p.lab, p.nsA, p.nsB, p.b.tunnelIp, static_cast<int>(seconds), true);
  std::printf("relayed (%s) throughput %8.0f Mbit/s (reverse %8.0f)  rtt %.3f ms (veth to relay %.3f ms)\n",
              plain ? "http" : "tls", up, down, tunnel, veth);
  std::printf("relay forwarded %llu packets, dropped %llu\n", static_cast<unsigned long long>(p.relay->Forwarded()),
              static_cast<unsigned long long>(p.relay->Dropped()));
  return up > 0 && down > 0 && tunnel > 0 ? 0 : 1;
}
