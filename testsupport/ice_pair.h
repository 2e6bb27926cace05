// Two of our ICE agents, each in a peer namespace of a NAT lab, taken
// through what the ICE manager does with them: gather, swap credentials and
// candidates, then dial on one side and accept on the other at the same
// time. Shared by the agent's lab tests and the lab program (target
// holvane::testsupport_ice).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ice/agent.h"
#include "testsupport/nat_lab.h"

namespace holvane::testsupport {

using ice::Agent;
using ice::Config;
using ice::Conn;
using ice::Credentials;

// One agent and what it reported.
class LabAgent {
 public:
  std::unique_ptr<Agent> agent;
  Credentials credentials;
  std::shared_ptr<Conn> conn;

  // Makes the agent on a thread inside peer `i` of `lab` (its sockets stay
  // there), with the lab's STUN server (when it has one) unless `cfg` names
  // servers, starts
  // gathering and waits up to `timeout` for OnCandidates. `cfg.OnCandidates`
  // is replaced by the recorder below.
  Result<void> Make(const NatLab& lab, size_t i, Config cfg, Duration timeout);

  // What OnCandidates gave, and how often it was called.
  std::vector<std::string> Candidates() const;
  int CandidateReports() const;

 private:
  struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> candidates;
    int calls = 0;
  };
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

// When the candidates reach the other side: before its Dial or Accept (they
// are held until then), or while its checks run.
enum class CandidateTiming { kBeforeChecks, kDuringChecks };

struct PairResult {
  Result<std::shared_ptr<Conn>> dialed = Fail(Error("not run"));    // the controlling side's
  Result<std::shared_ptr<Conn>> accepted = Fail(Error("not run"));  // the controlled side's
  Duration dialTook{}, acceptTook{};
};

// Gives each side the other's credentials and candidates, and runs Dial on
// `dialer` and Accept on `acceptor` on two threads at once, under `ctx`.
// The connections are also stored in the two agents' `conn`.
PairResult ConnectPair(LabAgent& dialer, LabAgent& acceptor, CandidateTiming timing,
                       const Context& ctx = Context::Background());

// Writes `text` on `from` and waits up to `timeout` to read it on `to`.
Result<std::string> SendAndReceive(Conn& from, Conn& to, const std::string& text, Duration timeout);

// The "typ" of a candidate text, or empty.
std::string CandidateType(const std::string& candidate);

}  // namespace holvane::testsupport
