/*
 * Takes two agents from gathering to a connection that carries data. Make must succeed on both
 * before ConnectPair, which reads their credentials and recorded candidates; ConnectPair then
 * leaves the connections in the agents for SendAndReceive. Gathering reports come through a
 * callback into a record guarded by its own mutex.
 */
#include "testsupport/ice_pair.h"

#include <thread>

#include "ice/candidate_text.h"

namespace holvane::testsupport {

Result<void> LabAgent::Make(const NatLab& lab, size_t i, Config cfg, Duration timeout) {
  if (cfg.STUNServers.empty() && lab.HasStun()) cfg.STUNServers = {NatLab::StunURL()};
  // The callback shares ownership of the record instead of pointing at this object, so a report
  // that comes after the LabAgent is gone still has somewhere to go.
  cfg.OnCandidates = [r = reports_](std::vector<std::string> found) {
    std::lock_guard lk(r->mu);
    r->candidates = std::move(found);
    r->calls++;
    r->cv.notify_all();
  };
  // Two results are needed: this one carries a failure of the agent out of the lambda, while the
  // other tells whether the namespace could be entered.
  Result<void> made = Ok();
  auto entered = lab.InPeer(i, [&] {
    auto a = ice::NewAgent(std::move(cfg));
    if (!a) {
      made = Fail(a.error());
      return;
    }
    agent = std::move(*a);
    auto creds = agent->Credentials();
    if (!creds) {
      made = Fail(creds.error());
      return;
    }
    credentials = *creds;
    made = agent->GatherCandidates();
  });
  if (!entered) return Fail(entered.error());
  if (!made) return made;
  std::unique_lock lk(reports_->mu);
  // Counting calls, not candidates, lets an empty list end the wait too, and a report that came
  // before the wait is not missed.
  if (!reports_->cv.wait_for(lk, timeout, [&] { return reports_->calls > 0; })) {
    return Fail(Error("no end of gathering"));
  }
  return Ok();
}

std::vector<std::string> LabAgent::Candidates() const {
  std::lock_guard lk(reports_->mu);
  return reports_->candidates;
}

int LabAgent::CandidateReports() const {
  std::lock_guard lk(reports_->mu);
  return reports_->calls;
}

namespace {

void addAll(LabAgent& to, const LabAgent& from) {
  // Candidates returns a copy, so the record's lock is not held while the agent is called. A
  // candidate that the agent refuses does not stop the rest.
  for (const auto& c : from.Candidates()) (void)to.agent->AddRemoteCandidate(c);
}

}  // namespace

PairResult ConnectPair(LabAgent& dialer, LabAgent& acceptor, CandidateTiming timing, const Context& ctx) {
  if (timing == CandidateTiming::kBeforeChecks) {
    addAll(dialer, acceptor);
    addAll(acceptor, dialer);
  }
  PairResult out;
  auto start = std::chrono::steady_clock::now();
  // Each thread writes only its own fields of the result, and they are read after both joins, so
  // no lock is needed. Both times count from the same start and include the 50 ms pause of
  // kDuringChecks.
  std::thread dial([&] {
    out.dialed = dialer.agent->Dial(ctx, acceptor.credentials.Ufrag, acceptor.credentials.Pwd);
    out.dialTook = std::chrono::steady_clock::now() - start;
  });
  std::thread accept([&] {
    out.accepted = acceptor.agent->Accept(ctx, dialer.credentials.Ufrag, dialer.credentials.Pwd);
    out.acceptTook = std::chrono::steady_clock::now() - start;
  });
  if (timing == CandidateTiming::kDuringChecks) {
    // Both sides are waiting in their checks by now, or about to be: the
    // candidates go straight to the agent either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    addAll(dialer, acceptor);
    addAll(acceptor, dialer);
  }
  dial.join();
  accept.join();
  if (out.dialed) dialer.conn = *out.dialed;
  if (out.accepted) acceptor.conn = *out.accepted;
  return out;
}

Result<std::string> SendAndReceive(Conn& from, Conn& to, const std::string& text, Duration timeout) {
  // The clock starts before the write, so time spent writing is taken from what the read has left.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  CancelOnExit cancelOnExit(cancel);
  if (auto w = from.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !w) {
    return Fail("write", w.error());
  }
  std::vector<uint8_t> buf(2048);
  auto n = to.Read(buf, ctx);
  if (!n) return Fail("read", n.error());
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

std::string CandidateType(const std::string& candidate) {
  auto f = ice::parseCandidateText(candidate);
  return f ? f->Type : "";
}

}  // namespace holvane::testsupport
