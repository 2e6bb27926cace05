// The daemon core's calls into work that is not built yet: relay
// suppression, ICE readiness and retry. Each keeps the name, the place in
// the steps and the locking of the function it will become, so that
// connect, entering, leaving and the mesh poll already call it where it
// belongs; until then each does nothing (the loops return at once).
#include "holvaned/daemon.h"

namespace holvane::daemon {

// ---- ICE readiness, relay fallback and retry. ----

void Daemon::syncDERPSuppressionLocked(const std::vector<routing::PeerRoute>&) {}

void Daemon::resetICEBackoffLocked() {}

void Daemon::markPeerICEReady(const std::string&) {}

void Daemon::handleICEDegrade(const std::string&, const std::string&) {}

void Daemon::iceRetryLoop(const Context&) {}

}  // namespace holvane::daemon
