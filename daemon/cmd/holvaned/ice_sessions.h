// What ICE readiness and retry ask of the ICE manager: drop a peer's
// session, and begin a new one unless an attempt is under way. The
// connection's manager stands behind it; the rule tests put a recording
// one in its place.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "ice/manager.h"

namespace holvane::daemon {

class ICESessions {
 public:
  virtual ~ICESessions() = default;
  virtual void ClosePeer(const std::string& peerKey) = 0;
  // True when the session was begun again; false when an attempt under
  // way was left to finish (ice::Manager::RestartPeer).
  virtual bool RestartPeer(const Context& ctx, const std::string& peerKey) = 0;
};

// The ICE manager `m` behind the interface; it keeps `m` alive, and a
// closed manager refuses the new sessions itself.
std::shared_ptr<ICESessions> managerSessions(std::shared_ptr<ice::Manager> m);

}  // namespace holvane::daemon
