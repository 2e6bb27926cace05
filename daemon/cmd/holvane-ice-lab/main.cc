// holvane-ice-lab: two of our ICE agents in a NAT lab of network namespaces
// (testsupport/nat_lab.h), each behind the NAT kind asked for. Prints both
// sides' candidates, connects them (the left one dials), prints the pair and
// echoes one datagram through it. Needs root.
//
//   holvane-ice-lab [-left endpoint-independent] [-right open]
//                   [-remote-candidate "<candidate text>"] [-message text]
//
// A -remote-candidate is offered to the right agent before the left one's;
// a refusal is printed and the run goes on.
#include <iostream>

#include "base/flags.h"
#include "testsupport/ice_pair.h"

namespace holvane::ice {
namespace {

using testsupport::CandidateTiming;
using testsupport::ConnectPair;
using testsupport::LabAgent;
using testsupport::SendAndReceive;

using testsupport::Nat;
using testsupport::NatLab;

// Matches against NatName, so the flags take the same spellings that the run prints. A kind absent
// from this list cannot be asked for; an unknown name gives nullopt.
std::optional<Nat> natByName(const std::string& name) {
  for (Nat n : {Nat::kOpen, Nat::kEndpointIndependent, Nat::kEndpointDependent}) {
    if (testsupport::NatName(n) == name) return n;
  }
  return std::nullopt;
}

// Returns 2 for an unknown NAT name, 1 when a later step fails and 0 once the datagram is back.
// Setup errors go to stderr; what the agents do, failures included, goes to stdout. The agents are
// declared after the lab, so they are destroyed before the namespaces they live in.
int run(int argc, char** argv) {
  std::string leftName, rightName, extra, message;
  int64_t timeoutMs = 0;
  FlagSet flags("holvane-ice-lab");
  flags.String("left", &leftName, "endpoint-independent",
               "the dialling side's NAT: open, endpoint-independent or endpoint-dependent");
  flags.String("right", &rightName, "open", "the accepting side's NAT");
  flags.String("remote-candidate", &extra, "", "one more candidate text offered to the right agent");
  flags.String("message", &message, "hello through the lab", "the datagram to echo");
  flags.Int("timeout-ms", &timeoutMs, 10000, "how long the dial and the accept wait", 1, 600000);
  flags.ParseOrExit(argc, argv);
  // Checked ahead of the root test, so a misspelt kind is reported to an ordinary user too.
  auto left = natByName(leftName), right = natByName(rightName);
  if (!left || !right) {
    std::cerr << "unknown NAT kind; use open, endpoint-independent or endpoint-dependent\n";
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::cerr << "holvane-ice-lab needs root for its network namespaces\n";
    return 1;
  }

  NatLab::Options o;
  // The order fixes the indexes used below: peer 0 is the left side, peer 1 the right.
  o.peers = {*left, *right};
  auto lab = NatLab::Build(o);
  if (!lab) {
    std::cerr << "build the lab: " << lab.error().Text() << "\n";
    return 1;
  }
  for (size_t i = 0; i < 2; i++) {
    const auto& p = (*lab)->peer(i);
    std::cout << (i == 0 ? "left" : "right") << ": " << testsupport::NatName(p.nat) << ", address " << p.address
              << ", public " << p.publicAddress << "\n";
  }

  // One Config serves both agents, with only Controlling switched between the two Make calls: true
  // for the left, false for the right. The -timeout-ms value goes into CheckTimeout; gathering has
  // its own fixed ten seconds.
  Config cfg;
  cfg.CheckTimeout = std::chrono::milliseconds(timeoutMs);
  LabAgent a, b;
  const auto gatherTimeout = std::chrono::seconds(10);
  cfg.Controlling = true;
  if (auto r = a.Make(**lab, 0, cfg, gatherTimeout); !r) {
    std::cerr << "left agent: " << r.error().Text() << "\n";
    return 1;
  }
  cfg.Controlling = false;
  if (auto r = b.Make(**lab, 1, cfg, gatherTimeout); !r) {
    std::cerr << "right agent: " << r.error().Text() << "\n";
    return 1;
  }
  for (const auto& c : a.Candidates()) std::cout << "left candidate: " << c << "\n";
  for (const auto& c : b.Candidates()) std::cout << "right candidate: " << c << "\n";
  if (!extra.empty()) {
    if (auto r = b.agent->AddRemoteCandidate(extra); !r) {
      std::cout << r.error().Text() << "\n";
    } else {
      std::cout << "right agent took " << extra << "\n";
    }
  }

  auto pair = ConnectPair(a, b, CandidateTiming::kBeforeChecks);
  // One side can connect while the other fails, so both outcomes are printed, as in "dial:
  // connected; accept: <error>". Past this point both conn pointers are used without another
  // check.
  if (!pair.dialed || !pair.accepted) {
    std::cout << "dial: " << (pair.dialed ? "connected" : pair.dialed.error().Text())
              << "; accept: " << (pair.accepted ? "connected" : pair.accepted.error().Text()) << "\n";
    return 1;
  }
  std::cout << "connected local=" << a.conn->LocalAddr().String() << " remote=" << a.conn->RemoteAddr().String()
            << "\n";
  std::cout << "pair: left " << a.conn->LocalCandidate() << " / right " << a.conn->RemoteCandidate() << "\n";
  auto there = SendAndReceive(*a.conn, *b.conn, message, std::chrono::seconds(5));
  if (!there) {
    std::cout << "left to right: " << there.error().Text() << "\n";
    return 1;
  }
  // Sends back what the right side received, not `message`, so the text printed at the end has
  // crossed the pair in both directions. Each direction has its own five seconds.
  auto back = SendAndReceive(*b.conn, *a.conn, *there, std::chrono::seconds(5));
  if (!back) {
    std::cout << "right to left: " << back.error().Text() << "\n";
    return 1;
  }
  std::cout << "echoed: " << *back << "\n";
  return 0;
}

}  // namespace
}  // namespace holvane::ice

int main(int argc, char** argv) { return holvane::ice::run(argc, argv); }
