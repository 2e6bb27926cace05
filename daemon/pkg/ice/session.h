// One peer's ICE attempt, as the manager and its probe protocol keep it.
// Internal to the manager; the fields marked "mu" are guarded by the
// manager's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "ice/agent.h"
#include "ice/probe_frame.h"

namespace holvane::ice {

// Wakes a probe loop when an ack is queued for it.
class ProbeWake {
 public:
  // A context that ends at the next Pulse (or with `parent`), and its
  // cancel function for the loop to end it itself after its wait. Armed
  // before the loop looks at the queue, so a pulse in between is not lost.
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

// The acks that arrive on one attached connection, from its receive loop's
// frame handler to its probe loop, filled without waiting; each push
// pulses `wake`. One queue per connection, not per session: the loop of a
// replaced connection, which runs on to its own deadline, must not take
// the acks of the connection that replaced it (which would then look
// lossy, or silent after validation).
struct ProbeAcks {
  BoundedQueue<ProbeNonce> queue{kProbeAckQueue};
  ProbeWake wake;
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

  bool validated = false;  // mu: the current connection passed probe validation
  double rttMs = 0;        // mu: smoothed probe round-trip time, 0 before a sample
};

}  // namespace holvane::ice
