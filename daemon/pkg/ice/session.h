// One peer's ICE attempt, as the manager keeps it. Internal to the manager
// (and, later, the probe protocol); the fields marked "mu" are guarded by
// the manager's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ice/agent.h"

namespace holvane::ice {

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
