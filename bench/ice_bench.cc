// holvane-ice-bench: throughput and round-trip time through WireGuard
// tunnels between two network namespaces joined by one veth pair (the
// WireGuard benchmark's layout), in one run: two of our devices over
// "ice://" (a direct ICE path found by their managers), the same two over
// native UDP, and wireguard-go over native UDP. TCP throughput with iperf3
// both ways, round-trip time with ping through the tunnel and over the bare
// veth link; then the ratios of the ICE figures to the other two. Measures
// only; it never judges the figures.
//
//   holvane-ice-bench [-seconds 10]
#include <cstdio>
#include <filesystem>

#include "base/flags.h"
#include "testsupport/ice_devices.h"
#include "testsupport/wireguard_go.h"
#include "tunnel_measure.h"

using namespace holvane;

namespace {

constexpr const char* kUnderlay[2] = {"172.30.0.1", "172.30.0.2"};
constexpr const char* kTunnel[2] = {"10.66.0.1", "10.66.0.2"};
constexpr int kMtu = 1280;

struct Figures {
  double up = -1, down = -1, rtt = -1, veth = -1;
  bool ok() const { return up > 0 && down > 0 && rtt > 0; }
};

// Measures the tunnel from A to B once it answers a ping.
Figures measure(testsupport::NetnsLab& lab, const std::string ns[2], int seconds) {
  Figures f;
  if (!lab.Exec(ns[0], testsupport::kPingProgram, {"-c", "3", "-i", "0.2", "-w", "30", "-q", kTunnel[1]})) return f;
  f.veth = bench::PingRtt(lab, ns[0], kUnderlay[1]);
  f.rtt = bench::PingRtt(lab, ns[0], kTunnel[1]);
  f.up = bench::IperfMbps(lab, ns[0], ns[1], kTunnel[1], seconds, false);
  f.down = bench::IperfMbps(lab, ns[0], ns[1], kTunnel[1], seconds, true);
  return f;
}

Figures ours(testsupport::NetnsLab& lab, const std::string ns[2], bool ice, int seconds) {
  testsupport::IceDevicePair::Options o;
  o.path = ice ? testsupport::IceDevicePair::Path::kIce : testsupport::IceDevicePair::Path::kUdp;
  o.underlay[0] = kUnderlay[0];
  o.underlay[1] = kUnderlay[1];
  o.mtu = kMtu;
  auto pair = testsupport::IceDevicePair::Build(lab, ns[0], ns[1], o);
  if (!pair) {
    std::printf("ice bench: %s\n", pair.error().Text().c_str());
    return {};
  }
  if (auto c = (*pair)->Connect(std::chrono::seconds(30)); !c) {
    std::printf("ice bench: %s\n", c.error().Text().c_str());
    return {};
  }
  Figures f = measure(lab, ns, seconds);
  if (ice) {
    for (size_t i = 0; i < 2; i++) {
      auto st = (*pair)->managers().side(i).mgr->Stats();
      std::printf("ice manager %zu: sent %llu, received %llu, queue drops %llu, send errors %llu\n", i,
                  static_cast<unsigned long long>(st.SentPackets), static_cast<unsigned long long>(st.RecvPackets),
                  static_cast<unsigned long long>(st.RecvQueueDrops), static_cast<unsigned long long>(st.SendErrors));
    }
  }
  return f;
}

Figures wireguardGo(testsupport::NetnsLab& lab, const std::string ns[2], int seconds) {
  std::unique_ptr<testsupport::WireguardGo> side[2];
  wg::KeyPair keys[2] = {wg::GenerateKeyPair().value(), wg::GenerateKeyPair().value()};
  for (int i = 0; i < 2; i++) {
    auto w = testsupport::WireguardGo::Start(lab, ns[i], lab.Name(i == 0 ? "g0" : "g1"));
    if (!w) {
      std::printf("ice bench: %s\n", w.error().Text().c_str());
      return {};
    }
    side[i] = std::move(*w);
  }
  for (int i = 0; i < 2; i++) {
    const int o = 1 - i;
    auto r = side[i]->Configure(keys[i], testsupport::IceDevicePair::kUdpPort, keys[o].Public,
                                std::string(kTunnel[o]) + "/32", std::string(kUnderlay[o]) + ":51820");
    if (r) r = side[i]->Up(std::string(kTunnel[i]) + "/24", kMtu);
    if (!r) {
      std::printf("ice bench: wireguard-go: %s\n", r.error().Text().c_str());
      return {};
    }
  }
  return measure(lab, ns, seconds);
}

void print(const char* name, const Figures& f) {
  std::printf("%-20s throughput %8.0f Mbit/s (reverse %8.0f)  rtt %.3f ms (veth %.3f ms)\n", name, f.up, f.down, f.rtt,
              f.veth);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-ice-bench");
  int64_t seconds = 10;
  flags.Int("seconds", &seconds, 10, "length of each throughput run", 1, 600);
  flags.ParseOrExit(argc, argv);

  if (!testsupport::HaveRoot()) {
    std::puts("ice bench: needs root");
    return 1;
  }
  for (const char* tool :
       {testsupport::kPingProgram, bench::kIperf, testsupport::kWireguardGoProgram, testsupport::kWgProgram}) {
    if (!std::filesystem::exists(tool)) {
      std::printf("ice bench: %s is missing\n", tool);
      return 1;
    }
  }
  testsupport::NetnsLab lab("hib");
  auto a = lab.Add("A"), b = lab.Add("B");
  if (!a || !b) {
    std::puts("ice bench: cannot make the namespaces");
    return 1;
  }
  const std::string ns[2] = {*a, *b};
  if (auto l = lab.Link(ns[0], std::string(kUnderlay[0]) + "/24", ns[1], std::string(kUnderlay[1]) + "/24"); !l) {
    std::printf("ice bench: %s\n", l.error().Text().c_str());
    return 1;
  }
  const int secs = static_cast<int>(seconds);
  Figures ice = ours(lab, ns, true, secs);
  Figures native = ours(lab, ns, false, secs);
  Figures go = wireguardGo(lab, ns, secs);

  print("ours over ice://", ice);
  print("ours over udp", native);
  print("wireguard-go over udp", go);
  std::printf("ratio ice/ours-udp: throughput %.2f (reverse %.2f), rtt %.2f\n", ratio(ice.up, native.up),
              ratio(ice.down, native.down), ratio(ice.rtt, native.rtt));
  std::printf("ratio ice/wireguard-go: throughput %.2f (reverse %.2f)\n", ratio(ice.up, go.up),
              ratio(ice.down, go.down));
  return ice.ok() && native.ok() && go.ok() ? 0 : 1;
}
