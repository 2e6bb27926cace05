// The daemon record: all daemon state, one per process.
//
// Start-up fills the first fields and never writes them again (derpKey
// excepted, which connect may reload under connMu); any task may read them
// without the lock. connMu guards every field after it. It is not
// re-entrant: nothing takes it while already holding it. Lock order:
// connMu first, then the own lock of whatever the daemon owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "derp/nodekey.h"
#include "wg/keypair.h"

namespace holvane::daemon {

struct Daemon {
  std::string controlURL;
  std::shared_ptr<const wg::KeyPair> keyPair;
  std::string stateDir;
  uint16_t wgListenPort = 0;
  std::string wgEndpointHint;
  derp::NodePrivate derpKey{};
  bool disableICE = false;

  // The VPN is up. Written only under connMu; read without it by the status
  // command and unenrolment.
  std::atomic<bool> vpnActive{false};
  std::mutex connMu;
};

}  // namespace holvane::daemon
