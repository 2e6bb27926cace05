// The probe protocol on a session's connections: the frame handler on the
// receiving thread, and the probe loops that validate each connection and
// then watch its liveness. One probe thread runs every loop on one shared
// tick (the interval apart, as each loop's own ticker would be); a loop's
// state (times, counts, the pending requests) belongs to that thread
// alone, and meets the frame handler only through the loop's ack queue.
// While a loop validates, each ack wakes the thread, so that validation
// comes at the ack; once validated, its acks wait for the next tick,
// timed by their arrival.
#include <cerrno>
#include <cstring>
#include <map>

#include "base/text_forms.h"
#include "ice/manager.h"
#include "ice/session.h"

namespace holvane::ice {

namespace {

constexpr const char* kDegradeReason = "direct-health-lost";

}  // namespace

bool Manager::handleProbeFrame(const std::string& peerKey, Conn& c, ProbeLoop& loop, std::span<const uint8_t> data) {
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
      if (s && loop.acks.TryPush(ProbeAck{f.nonce, clock_.Now()})) {
        probeAckReceived_.fetch_add(1);
        if (!loop.confirmed.load(std::memory_order_acquire)) probeWake_->Pulse();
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

void Manager::startProbeLoop(std::shared_ptr<ProbeLoop> loop) {
  bool start = false;
  {
    std::lock_guard lk(probes_.mu);
    probes_.added.push_back(std::move(loop));
    start = !probes_.running;
    probes_.running = true;
  }
  if (start) {
    go([this] { probeThread(); });
  } else {
    probeWake_->Pulse();
  }
}

void Manager::probeThread() {
  std::vector<std::shared_ptr<ProbeLoop>> loops;
  // The shared tick falls on the wall clock's multiples of the interval,
  // as it does on every device whose clock is set: the requests of a
  // mesh's devices then arrive together, and each device's receiving
  // thread takes them in a few wake-ups rather than in one per peer.
  const Duration interval = opts_.probe.interval;
  const auto sinceGrid = std::chrono::duration_cast<Duration>(clock_.WallNow().time_since_epoch()) % interval;
  Ticker ticker(clock_, interval, clock_.Now() + (interval - sinceGrid));
  for (;;) {
    // Armed before the intake and the queues are looked at: what comes
    // after the look still ends the wait.
    auto [wake, stopWake] = probeWake_->Arm(done_);
    std::vector<std::shared_ptr<ProbeLoop>> added;
    {
      std::lock_guard lk(probes_.mu);
      added.swap(probes_.added);
      if (added.empty() && loops.empty()) {
        probes_.running = false;
        stopWake();
        return;
      }
    }
    for (auto& loop : added) {
      // A loop whose peer has no session any more has nothing to probe.
      if (!session(loop->peerKey)) continue;
      loop->start = loop->lastAck = clock_.Now();
      probeStep(*loop);
      loops.push_back(std::move(loop));
    }
    for (auto& loop : loops) takeAcks(*loop);
    // Woken by an ack, a tick may be due all the same: a stream of acks
    // must not stop the requests or the deadlines.
    const bool ticked = ticker.Wait(wake) || ticker.Poll();
    stopWake();
    if (done_.Done()) return;  // the manager closed: no callback
    if (!ticked) continue;     // acks or a new loop came
    const TimePoint now = clock_.Now();
    std::vector<std::shared_ptr<ProbeLoop>> live;
    live.reserve(loops.size());
    for (auto& loop : loops) {
      takeAcks(*loop);
      if (probeTick(*loop, now)) live.push_back(std::move(loop));
    }
    loops.swap(live);
  }
}

void Manager::probeStep(ProbeLoop& loop) {
  ProbeNonce nonce;
  if (!probeNonces_.Next(nonce)) {
    probeInvalid_.fetch_add(1);
    logf(fmt::format("ice probe nonce {}: {}", shortKey(loop.peerKey), std::strerror(errno)));
    return;
  }
  const TimePoint now = clock_.Now();  // the send time: the peer may answer before the write returns
  if (!writeProbeFrame(*loop.session, *loop.conn, kProbeKindRequest, nonce)) {
    sendErrors_.fetch_add(1);
    return;
  }
  std::erase_if(loop.pending, [&](const auto& p) { return now - p.second > opts_.probe.pendingAge; });
  loop.pending[nonce] = now;
  probeSent_.fetch_add(1);
  loop.sent++;
}

void Manager::takeAcks(ProbeLoop& loop) {
  while (auto ack = loop.acks.TryPop()) {
    auto it = loop.pending.find(ack->nonce);
    if (it == loop.pending.end()) {
      // Older than the pending age, a repeat, or another loop's.
      probeInvalid_.fetch_add(1);
      continue;
    }
    const double sample = std::chrono::duration<double, std::milli>(ack->at - it->second).count();
    loop.pending.erase(it);
    {
      std::lock_guard lk(mu_);
      if (isCurrent(loop.peerKey, loop.session)) loop.session->rttMs = smoothRTT(loop.session->rttMs, sample);
    }
    loop.lastAck = ack->at;
    loop.acked++;
    if (!loop.confirmed.load(std::memory_order_relaxed) &&
        probeConfirmed(loop.acked, loop.sent, ack->at - loop.start, opts_.probe.confirmWindow)) {
      markProbeValidated(loop.peerKey, loop.conn);
      loop.confirmed.store(true, std::memory_order_release);
    }
  }
}

bool Manager::probeTick(ProbeLoop& loop, TimePoint now) {
  const ProbeTiming& t = opts_.probe;
  // The shared tick falls anywhere within a new loop's first interval: its
  // first tick of its own comes at least half an interval after its start,
  // so that its first two requests are not back to back.
  if (!loop.ticked && now - loop.start < t.interval / 2) return true;
  loop.ticked = true;
  if (loop.confirmed.load(std::memory_order_relaxed) && now - loop.lastAck > t.livenessTimeout) {
    probeTimeouts_.fetch_add(1);
    const auto silent = std::chrono::round<std::chrono::milliseconds>(now - loop.lastAck);
    logf(fmt::format("ice direct liveness lost peer={} silent={}", shortKey(loop.peerKey), FormatDuration(silent)));
    degradePeer(loop.peerKey, loop.conn, kDegradeReason);
    return false;
  }
  if (!loop.confirmed.load(std::memory_order_relaxed) && now - loop.start > t.confirmDeadline) {
    probeTimeouts_.fetch_add(1);
    logf(fmt::format("ice probe confirm timeout peer={} acks={} sent={}", shortKey(loop.peerKey), loop.acked,
                     loop.sent));
    closeSession(loop.peerKey, loop.conn);
    return false;
  }
  probeStep(loop);
  return true;
}

void Manager::markProbeValidated(const std::string& peerKey, const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peerKey);
    if (it == sessions_.end() || it->second->conn != c || it->second->validated) return;
    it->second->validated = true;
  }
  logf(fmt::format("ice probe validated peer={}", shortKey(peerKey)));
  // Off the probe thread: the daemon's callback takes its lock, and must
  // hold up no loop while it waits for it.
  if (onReady_) callBack([this, peerKey] { onReady_(peerKey); });
}

void Manager::degradePeer(const std::string& peerKey, const std::shared_ptr<Conn>& c, const std::string& reason) {
  // The session is gone before the daemon hears of it, after any ready
  // callback made before.
  if (closeSession(peerKey, c) && onDegrade_) callBack([this, peerKey, reason] { onDegrade_(peerKey, reason); });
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
