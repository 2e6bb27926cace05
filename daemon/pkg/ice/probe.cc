// The probe protocol on a session's connections: the frame handler on the
// receive loop, and the probe loop that validates a connection and then
// watches its liveness. The loop's own state (times, counts, the pending
// requests) belongs to its task alone; it meets the handler only through
// the session's ack queue.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/text_forms.h"
#include "ice/manager.h"
#include "ice/session.h"

namespace holvane::ice {

namespace {

constexpr const char* kDegradeReason = "direct-health-lost";

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

bool Manager::handleProbeFrame(const std::string& peerKey, Conn& c, ProbeAcks& probeAcks,
                               std::span<const uint8_t> data) {
  const ProbeFrame f = parseProbeFrame(data);
  switch (f.type) {
    case ProbeFrame::Type::kNotProbe:
      return false;
    case ProbeFrame::Type::kInvalid:
      probeInvalid_.fetch_add(1);
      return true;
    case ProbeFrame::Type::kRequest: {
      // Answered at once, on the connection it came on.
      SessionPtr s = session(peerKey);
      if (!s) {
        probeInvalid_.fetch_add(1);
      } else if (writeProbeFrame(*s, c, kProbeKindAck, f.nonce)) {
        probeAckSent_.fetch_add(1);
      } else {
        sendErrors_.fetch_add(1);
      }
      return true;
    }
    case ProbeFrame::Type::kAck: {
      SessionPtr s = session(peerKey);
      if (s && probeAcks.queue.TryPush(f.nonce)) {
        probeAckReceived_.fetch_add(1);
        probeAcks.wake.Pulse();
      } else {
        probeInvalid_.fetch_add(1);
      }
      return true;
    }
  }
  return true;
}

Result<void> Manager::writeProbeFrame(Session& s, Conn& c, uint8_t kind, const ProbeNonce& nonce) {
  const auto frame = buildProbeFrame(kind, nonce);
  std::lock_guard wl(s.writeMu);
  return c.Write(frame);
}

void Manager::probeLoop(const std::string& peerKey, const std::shared_ptr<Conn>& c, ProbeAcks& probeAcks) {
  const SessionPtr s = session(peerKey);
  if (!s) return;
  const ProbeTiming& t = opts_.probe;
  const TimePoint start = clock_.Now();
  TimePoint lastAck = start;
  int64_t sent = 0, acks = 0;
  bool confirmed = false;
  std::map<ProbeNonce, TimePoint> pending;  // requests not yet answered, not older than pendingAge
  Ticker ticker(clock_, t.interval);

  const auto probeStep = [&] {
    ProbeNonce nonce;
    // The kernel's source: no state of its own on the probe thread.
    if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
      probeInvalid_.fetch_add(1);
      logf(fmt::format("ice probe nonce {}: {}", shortKey(peerKey), std::strerror(errno)));
      return;
    }
    const TimePoint now = clock_.Now();  // the send time: the peer may answer before the write returns
    if (!writeProbeFrame(*s, *c, kProbeKindRequest, nonce)) {
      sendErrors_.fetch_add(1);
      return;
    }
    std::erase_if(pending, [&](const auto& p) { return now - p.second > t.pendingAge; });
    pending[nonce] = now;
    probeSent_.fetch_add(1);
    sent++;
  };
  const auto onAck = [&](const ProbeNonce& nonce) {
    auto it = pending.find(nonce);
    if (it == pending.end()) {
      // Older than the pending age, a repeat, or another loop's.
      probeInvalid_.fetch_add(1);
      return;
    }
    const TimePoint now = clock_.Now();
    const double sample = millis(now - it->second);
    pending.erase(it);
    {
      std::lock_guard lk(mu_);
      if (isCurrent(peerKey, s)) s->rttMs = smoothRTT(s->rttMs, sample);
    }
    lastAck = now;
    acks++;
    if (!confirmed && probeConfirmed(acks, sent, now - start, t.confirmWindow)) {
      markProbeValidated(peerKey, c);
      confirmed = true;
    }
  };

  probeStep();
  for (;;) {
    // Armed before the queue is looked at: an ack queued after the look
    // still ends the wait.
    auto [wake, stopWake] = probeAcks.wake.Arm(done_);
    while (auto nonce = probeAcks.queue.TryPop()) onAck(*nonce);
    // Woken by an ack, a tick may be due all the same: a stream of acks
    // must not stop the requests or the deadlines.
    const bool ticked = ticker.Wait(wake) || ticker.Poll();
    stopWake();
    if (done_.Done()) return;  // the manager closed: no callback
    if (!ticked) continue;     // acks came
    const TimePoint now = clock_.Now();
    if (confirmed && now - lastAck > t.livenessTimeout) {
      probeTimeouts_.fetch_add(1);
      const auto silent = std::chrono::round<std::chrono::milliseconds>(now - lastAck);
      logf(fmt::format("ice direct liveness lost peer={} silent={}", shortKey(peerKey), FormatDuration(silent)));
      degradePeer(peerKey, c, kDegradeReason);
      return;
    }
    if (!confirmed && now - start > t.confirmDeadline) {
      probeTimeouts_.fetch_add(1);
      logf(fmt::format("ice probe confirm timeout peer={} acks={} sent={}", shortKey(peerKey), acks, sent));
      closeSession(peerKey, c);
      return;
    }
    probeStep();
  }
}

void Manager::markProbeValidated(const std::string& peerKey, const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peerKey);
    if (it == sessions_.end() || it->second->conn != c || it->second->validated) return;
    it->second->validated = true;
  }
  logf(fmt::format("ice probe validated peer={}", shortKey(peerKey)));
  if (onReady_) onReady_(peerKey);
}

void Manager::degradePeer(const std::string& peerKey, const std::shared_ptr<Conn>& c, const std::string& reason) {
  // The session is gone before the daemon hears of it.
  if (closeSession(peerKey, c) && onDegrade_) onDegrade_(peerKey, reason);
}

bool Manager::closeSession(const std::string& peerKey, const std::shared_ptr<Conn>& c) {
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peerKey);
    if (it == sessions_.end() || it->second->conn != c) return false;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  (void)c->Close();
  (void)s->agent->Close();
  return true;
}

}  // namespace holvane::ice
