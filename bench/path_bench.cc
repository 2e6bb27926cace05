// holvane-path-bench: two real daemons in the mesh lab with ICE on, over a
// few runs on the open row and on the row with an endpoint-independent NAT
// on both sides. Both connect before either enters; measured are the time
// from the later EnterNetwork returning to "direct" on both sides, and,
// after the UDP path between the two is cut, the time to "degraded" and to
// the first ping reply over the relay with the replies lost meanwhile. The
// relayed round trip stands beside the direct one. Measures only; it
// never judges the figures.
//
//   holvane-path-bench -holvaned path/to/holvaned [-runs 3]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/flags.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/programs.h"
#include "testsupport/test_ca.h"
#include "tunnel_measure.h"

using namespace holvane;
using namespace std::chrono_literals;
using testsupport::MeshLab;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double directMs = -1;  // later EnterNetwork to "direct" on both sides
  double directRttMs = -1;
  double degradedMs = -1;    // cut to "degraded" on A
  double relayReplyMs = -1;  // cut to the first reply after it
  int lost = -1;             // replies missing from the cut to that reply
  double relayedRttMs = -1;
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string pathOf(MeshLab& lab, MeshLab::Side side) {
  auto p = lab.RPC(side, "ListPeers", {}, 5s);
  if (!p) return "";
  for (const auto& peer : (*p)["peers"]) return peer.value("path", "");
  return "";
}

// Polls every 20 ms until `cond` holds; false after `timeout`.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return false;
}

// The sequence numbers that a `ping -D` answered, with the wall-clock
// seconds of each reply.
std::vector<std::pair<int, double>> replies(const std::string& out) {
  std::vector<std::pair<int, double>> got;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    auto seq = l.find("icmp_seq=");
    if (l.empty() || l[0] != '[' || seq == std::string::npos) continue;
    got.emplace_back(std::stoi(l.substr(seq + 9)), std::stod(l.substr(1)));
  }
  return got;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<Run> once(const std::string& holvaned, testsupport::Nat nat) {
  MeshLab::Options o;
  o.holvaned = holvaned;
  o.nats = {nat, nat};
  o.daemonArgs = {"-log-level", "info"};
  o.tag = "pb";
  auto built = MeshLab::Build(o);
  if (!built) return Fail(built.error());
  MeshLab& lab = **built;
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto s = lab.StartDaemon(side); !s) return Fail(s.error());
  }
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto c = lab.Command(side, "Connect"); !c) return Fail(c.error());
  }
  std::string enter = std::string("network_id=") + MeshLab::kNetwork;
  if (auto c = lab.Command(MeshLab::kA, "EnterNetwork", {enter}); !c) return Fail(c.error());
  if (auto c = lab.Command(MeshLab::kB, "EnterNetwork", {enter}); !c) return Fail(c.error());
  auto entered = Clock::now();

  Run r;
  bool direct =
      waitFor([&] { return pathOf(lab, MeshLab::kA) == "direct" && pathOf(lab, MeshLab::kB) == "direct"; }, 60s);
  if (!direct) return Failf("no direct path within 60 s");
  r.directMs = msSince(entered);
  std::string ipB = lab.TunnelIP4(MeshLab::kB);
  auto& netns = lab.Nat().Netns();
  r.directRttMs = bench::PingRtt(netns, lab.Ns(MeshLab::kA), ipB);

  // A ping every 20 ms from before the cut until well after it.
  std::string pingOut;
  std::thread ping([&] {
    auto p = lab.Exec(MeshLab::kA, testsupport::kShellProgram,
                      {"-c", fmt::format("{} -D -n -i 0.02 -W 1 -w 8 {}; true", testsupport::kPingProgram, ipB)});
    if (p) pingOut = p->out;
  });
  std::this_thread::sleep_for(1s);
  double cutWall = wallSeconds();
  auto cut = Clock::now();
  if (auto s = lab.Nat().SetLoss(MeshLab::kA, 100); !s) {
    ping.join();
    return Fail(s.error());
  }
  if (waitFor([&] { return pathOf(lab, MeshLab::kA) == "degraded"; }, 10s)) r.degradedMs = msSince(cut);
  ping.join();

  // The replies lost from the cut on, and the first that came after them.
  auto got = replies(pingOut);
  int lastBefore = -1;
  for (const auto& [seq, at] : got) {
    if (at < cutWall) lastBefore = seq;
  }
  for (const auto& [seq, at] : got) {
    if (at < cutWall || seq <= lastBefore) continue;
    if (seq == lastBefore + 1) {  // no gap: this reply was in flight at the cut
      lastBefore = seq;
      continue;
    }
    r.relayReplyMs = (at - cutWall) * 1000;
    r.lost = seq - lastBefore - 1;
    break;
  }
  r.relayedRttMs = bench::PingRtt(netns, lab.Ns(MeshLab::kA), ipB);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-path-bench");
  std::string holvaned;
  int64_t runs = 3;
  flags.String("holvaned", &holvaned, "", "the daemon program (required)");
  flags.Int("runs", &runs, 3, "labs to build per row, one measurement each", 1, 20);
  flags.ParseOrExit(argc, argv);
  if (holvaned.empty()) {
    std::puts("path bench: -holvaned is required");
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::puts("path bench: needs root");
    return 1;
  }
  testsupport::TestCA::Shared().TrustForProcess();

  for (auto nat : {testsupport::Nat::kOpen, testsupport::Nat::kEndpointIndependent}) {
    std::string row(testsupport::NatName(nat));
    std::vector<double> direct, degraded, relayReply, lost, directRtt, relayedRtt;
    for (int64_t i = 0; i < runs; ++i) {
      auto r = once(holvaned, nat);
      if (!r) {
        std::printf("path bench %s: run %lld: %s\n", row.c_str(), static_cast<long long>(i + 1),
                    r.error().Text().c_str());
        return 1;
      }
      std::printf(
          "%s run %lld: direct %.0f ms after the later EnterNetwork; after the cut degraded %.0f ms, first relayed "
          "reply %.0f ms, %d replies lost; rtt direct %.3f ms, relayed %.3f ms\n",
          row.c_str(), static_cast<long long>(i + 1), r->directMs, r->degradedMs, r->relayReplyMs, r->lost,
          r->directRttMs, r->relayedRttMs);
      direct.push_back(r->directMs);
      degraded.push_back(r->degradedMs);
      relayReply.push_back(r->relayReplyMs);
      lost.push_back(r->lost);
      directRtt.push_back(r->directRttMs);
      relayedRtt.push_back(r->relayedRttMs);
    }
    std::printf("%s (median of %lld runs): EnterNetwork to direct on both sides %.0f ms\n", row.c_str(),
                static_cast<long long>(runs), bench::Median(direct));
    std::printf("%s (median of %lld runs): cut to degraded %.0f ms, to the first relayed reply %.0f ms, %.0f lost\n",
                row.c_str(), static_cast<long long>(runs), bench::Median(degraded), bench::Median(relayReply),
                bench::Median(lost));
    std::printf("%s (median of %lld runs): ping rtt direct %.3f ms, over the relay %.3f ms\n", row.c_str(),
                static_cast<long long>(runs), bench::Median(directRtt), bench::Median(relayedRtt));
  }
  return 0;
}
