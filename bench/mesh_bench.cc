// holvane-mesh-bench: two real daemons in the mesh lab (relay only,
// -disable-ice), over a few runs: the time from B's EnterNetwork returning
// to the first ping reply from A through the tunnel, and the relayed
// round-trip time beside the round trip between the two hosts themselves
// (the relay pair without daemons is 30-derp's figure, in the same `make
// bench`). Measures only; it never judges the figures.
//
//   holvane-mesh-bench -holvaned path/to/holvaned [-runs 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/flags.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/programs.h"
#include "testsupport/test_ca.h"
#include "tunnel_measure.h"

using namespace holvane;
using testsupport::MeshLab;

namespace {

// One lab: both connect, A enters, then B; the time from B's enter to the
// first reply (pings every 10 ms, up to 30 s), and the relayed RTT.
struct Run {
  double firstReplyMs = -1;
  double relayedRttMs = -1;
  double hostRttMs = -1;
};

Result<Run> once(const std::string& holvaned) {
  MeshLab::Options o;
  o.holvaned = holvaned;
  o.daemonArgs = {"-disable-ice"};
  auto lab = MeshLab::Build(o);
  if (!lab) return Fail(lab.error());
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto s = (*lab)->StartDaemon(side); !s) return Fail(s.error());
  }
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto c = (*lab)->Command(side, "Connect"); !c) return Fail(c.error());
  }
  std::string enter = std::string("network_id=") + MeshLab::kNetwork;
  if (auto c = (*lab)->Command(MeshLab::kA, "EnterNetwork", {enter}); !c) return Fail(c.error());
  std::string ipA = (*lab)->TunnelIP4(MeshLab::kA);

  Run r;
  if (auto c = (*lab)->Command(MeshLab::kB, "EnterNetwork", {enter}); !c) return Fail(c.error());
  auto entered = std::chrono::steady_clock::now();
  auto first =
      (*lab)->Exec(MeshLab::kB, testsupport::kPingProgram, {"-n", "-q", "-c", "1", "-i", "0.01", "-w", "30", ipA});
  if (first) {
    r.firstReplyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count();
  }
  auto& netns = (*lab)->Nat().Netns();
  r.relayedRttMs = bench::PingRtt(netns, (*lab)->Ns(MeshLab::kB), ipA);
  r.hostRttMs = bench::PingRtt(netns, (*lab)->Ns(MeshLab::kB), (*lab)->Nat().peer(MeshLab::kA).address);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-mesh-bench");
  std::string holvaned;
  int64_t runs = 3;
  flags.String("holvaned", &holvaned, "", "the daemon program (required)");
  flags.Int("runs", &runs, 3, "labs to build, one measurement each", 1, 20);
  flags.ParseOrExit(argc, argv);
  if (holvaned.empty()) {
    std::puts("mesh bench: -holvaned is required");
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::puts("mesh bench: needs root");
    return 1;
  }
  testsupport::TestCA::Shared().TrustForProcess();

  std::vector<double> first, relayed, host;
  for (int64_t i = 0; i < runs; ++i) {
    auto r = once(holvaned);
    if (!r) {
      std::printf("mesh bench: run %lld: %s\n", static_cast<long long>(i + 1), r.error().Text().c_str());
      return 1;
    }
    std::printf("run %lld: first reply %.0f ms after EnterNetwork, relayed rtt %.3f ms, host rtt %.3f ms\n",
                static_cast<long long>(i + 1), r->firstReplyMs, r->relayedRttMs, r->hostRttMs);
    if (r->firstReplyMs >= 0) first.push_back(r->firstReplyMs);
    relayed.push_back(r->relayedRttMs);
    host.push_back(r->hostRttMs);
  }
  std::printf("EnterNetwork to first relayed ping reply: median %.0f ms over %zu runs\n", bench::Median(first),
              first.size());
  std::printf("ping rtt (median of runs): daemons over the relay %.3f ms, the two hosts directly %.3f ms\n",
              bench::Median(relayed), bench::Median(host));
  return 0;
}
