// holvane-derp-bench: throughput and round-trip time between two of our
// WireGuard devices whose only path is the test relay (a RelayedPair in
// network namespaces). TCP throughput with iperf3 both ways, round-trip
// time with ping through the tunnel and, for comparison, over the veth
// links to the relay's host. Measures only; it never judges the figures.
//
//   holvane-derp-bench [-seconds 10] [-plain]
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/flags.h"
#include "testsupport/child_process.h"
#include "testsupport/relayed_pair.h"

using namespace holvane;

namespace {

constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kIperf = "/usr/bin/iperf3";

// Average round-trip time in ms of 200 pings at 10 ms intervals, or -1.
double rtt(testsupport::RelayedPair& p, const std::string& ns, const std::string& to) {
  auto out = p.lab.Exec(ns, kPing, {"-c", "200", "-i", "0.01", "-q", to});
  if (!out) return -1;
  // "rtt min/avg/max/mdev = 0.031/0.045/0.101/0.010 ms"
  auto at = out->out.find(" = ");
  if (at == std::string::npos) return -1;
  double mn, avg;
  if (std::sscanf(out->out.c_str() + at + 3, "%lf/%lf", &mn, &avg) != 2) return -1;
  return avg;
}

// Receiver-side TCP throughput in Mbit/s from A to B (B to A with reverse), or -1.
double throughput(testsupport::RelayedPair& p, int seconds, bool reverse) {
  testsupport::ChildProcess server("/usr/sbin/ip",
                                   {"netns", "exec", p.nsB, kIperf, "-s", "-1", "--forceflush", "-p", "5201"});
  if (!server.WaitForOutput("Server listening", std::chrono::seconds(10))) return -1;
  std::vector<std::string> args = {"-c", p.b.tunnelIp, "-p", "5201", "-t", std::to_string(seconds), "-J"};
  if (reverse) args.push_back("-R");
  auto out = p.lab.Exec(p.nsA, kIperf, args);
  (void)server.Wait(std::chrono::seconds(10));
  if (!out) return -1;
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (j.is_discarded()) return -1;
  return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

}  // namespace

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
  for (const char* tool : {kPing, kIperf}) {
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
  if (!p.lab.Exec(p.nsA, kPing, {"-c", "3", "-i", "0.2", "-w", "30", "-q", p.b.tunnelIp})) {
    std::puts("derp bench: the relayed tunnel does not come up");
    return 1;
  }
  double veth = rtt(p, p.nsA, testsupport::RelayedPair::kRelayAddress);
  double tunnel = rtt(p, p.nsA, p.b.tunnelIp);
  double up = throughput(p, static_cast<int>(seconds), false);
  double down = throughput(p, static_cast<int>(seconds), true);
  std::printf("relayed (%s) throughput %8.0f Mbit/s (reverse %8.0f)  rtt %.3f ms (veth to relay %.3f ms)\n",
              plain ? "http" : "tls", up, down, tunnel, veth);
  std::printf("relay forwarded %llu packets, dropped %llu\n", static_cast<unsigned long long>(p.relay->Forwarded()),
              static_cast<unsigned long long>(p.relay->Dropped()));
  return up > 0 && down > 0 && tunnel > 0 ? 0 : 1;
}
