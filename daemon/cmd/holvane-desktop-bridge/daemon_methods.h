// The bridge's way to the daemon: one cached daemon client, dialled on first
// use and dropped after any failure that is not a refusal by the daemon, and
// the rows of the daemon methods.
#pragma once

#include <memory>

#include "base/result.h"
#include "client/daemon_client.h"
#include "holvane-desktop-bridge/bridge.h"

namespace holvane::bridge {

// A daemon method while the daemon cannot be reached.
extern const Error kErrDaemonUnavailable;  // "daemon unavailable"
// diagnostics.force_derp without a peer key.
extern const Error kErrPublicKeyRequired;  // "public_key required"

// The cached client, or a new one dialled under daemonMu (other requests
// wait for the dial); a failed dial caches nothing.
Result<std::shared_ptr<client::Client>> daemonClient(Bridge& b);

// After a call on `used` that failed with `err`: unless it is a refusal by
// the daemon, closes `used` and forgets it, but only while it is still the
// cached client, so that a late failure never closes a newer one.
void dropDaemon(Bridge& b, const std::shared_ptr<client::Client>& used, const Error& err);

template <typename T>
void dropDaemon(Bridge& b, const std::shared_ptr<client::Client>& used, const Result<T>& outcome) {
  if (!outcome) dropDaemon(b, used, outcome.error());
}

}  // namespace holvane::bridge
