// One peer's ICE attempt, as the manager and its probe protocol keep it.
// Internal to the manager; the fields marked "mu" are guarded by the
// manager's mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "ice/agent.h"
#include "ice/probe_frame.h"

namespace holvane::ice {

// A session refused because the manager holds as many as its limit allows.
extern const Error kErrSessionLimit;  // "ice: session limit reached"

// Wakes the probe thread: an ack for a loop that is still validating,
// or a new loop.
class ProbeWake {
 public:
  // A context that ends at the next Pulse (or with `parent`), and its
  // cancel function for the waiter to end it itself after its wait. Armed
  // before the waiter looks at what it is woken for, so a pulse in between
  // is not lost.
  std::pair<Context, CancelFunc> Arm(const Context& parent) {
    auto armed = WithCancel(parent);
    std::lock_guard lk(mu_);
    std::erase_if(waiting_, [](const auto& w) { return w.first.Done(); });
    waiting_.push_back(armed);
    return armed;
  }
  void Pulse() {
    std::vector<std::pair<Context, CancelFunc>> woken;
    {
      std::lock_guard lk(mu_);
      woken.swap(waiting_);
    }
    for (auto& [ctx, cancel] : woken) cancel();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Context, CancelFunc>> waiting_;
};

// An ack as the receiver took it: its nonce and when it arrived (the
// manager's clock), so that the probe thread may take it later and still
// time the round trip and the liveness by its arrival.
struct ProbeAck {
  ProbeNonce nonce;
  TimePoint at;
};

struct Session;

// The probe loop of one attached connection (probe.cc). The receiver of
// the connection queues the acks that arrive on it, without waiting; the
// rest belongs to the probe thread alone. One per connection, not per
// session: the loop of a replaced connection, which runs on to its own
// deadline, must not take the acks of the connection that replaced it
// (which would then look lossy, or silent after validation).
struct ProbeLoop {
  ProbeLoop(std::string peerKey, std::shared_ptr<Conn> conn, std::shared_ptr<Session> session)
      : peerKey(std::move(peerKey)), conn(std::move(conn)), session(std::move(session)) {}

  const std::string peerKey;
  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<Session> session;
  BoundedQueue<ProbeAck> acks{kProbeAckQueue};
  // Set once the loop has validated its connection. From then on an ack
  // no longer wakes the probe thread: the next tick takes it.
  std::atomic<bool> confirmed{false};

  // The probe thread's own.
  TimePoint start{};
  TimePoint lastAck{};
  int64_t sent = 0;
  int64_t acked = 0;
  bool ticked = false;                      // has had a tick of its own
  std::map<ProbeNonce, TimePoint> pending;  // requests not yet answered, not older than the pending age
};

struct Session {
  Session(std::string peerKey, bool controlling) : peerKey(std::move(peerKey)), controlling(controlling) {}

  const std::string peerKey;
  std::shared_ptr<Agent> agent;  // set once, before the session is stored
  std::shared_ptr<Conn> conn;    // mu: none until one is attached
  // Held for every write on the connection, so datagrams go out whole.
  std::mutex writeMu;
  const bool controlling;  // this side's role when the session was made

  bool offering = false;                     // mu: an offer is being prepared or sent
  bool dialing = false;                      // mu: a dial towards the peer's answer has started
  bool accepting = false;                    // mu: an answer to the peer's offer has started
  bool gatherStarted = false;                // mu: local gathering starts once
  bool gatherDone = false;                   // mu: it has ended or failed
  std::vector<std::string> localCandidates;  // mu: set when gathering ends

  bool candidateLimitLogged = false;    // mu: the agent's candidate limit was met, and said
  bool candidateRefusalLogged = false;  // mu: the agent refused a candidate, and that was said

  bool validated = false;  // mu: the current connection passed probe validation
  double rttMs = 0;        // mu: smoothed probe round-trip time, 0 before a sample
};

}  // namespace holvane::ice
