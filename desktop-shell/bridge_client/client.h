// bridge_call's machinery: the allow-list, the bridge child started on
// demand, one numbered request line per call, the reader that hands each
// response to the call that waits for it, the wait with its time-out, one
// retry after a failed write, and what waiting calls are told when the
// child ends.
//
// Calls block (they write and wait): run them off the main thread, any
// number at a time. All state is under one lock, never held while a call
// waits; a child's reader runs on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "bridge_client/child.h"
#include "bridge_client/constants.h"
#include "bridge_client/lines.h"

namespace holvane::desktop {

class BridgeClient : public std::enable_shared_from_this<BridgeClient> {
 public:
  // `clock` and `timeout` are for tests; the clock must outlive every call.
  static std::shared_ptr<BridgeClient> Create(std::unique_ptr<BridgeLauncher> launcher, Clock& clock = RealClock(),
                                              Duration timeout = kBridgeReplyTimeout);

  // Runs one bridge method: its result, or the bridge's error text, or one
  // of this client's own failures (errors.h).
  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params);

  // For tests: children started so far, and the last id given out.
  uint64_t Generation();
  uint64_t LastId();

 private:
  class Waiter;

  BridgeClient(std::unique_ptr<BridgeLauncher> launcher, Clock& clock, Duration timeout)
      : launcher_(std::move(launcher)), clock_(clock), timeout_(timeout) {}

  Result<void> ensureStarted();
  Result<nlohmann::json> waitFor(uint64_t id, Waiter& waiter);
  void readChild(std::shared_ptr<BridgeChild> child, uint64_t generation);
  void handleMessage(const nlohmann::json& message);
  // Lock held.
  void failAllPendingLocked(const std::string& text);

  const std::unique_ptr<BridgeLauncher> launcher_;
  Clock& clock_;
  const Duration timeout_;

  // The state lock and what it guards.
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Waiter>> pending_;
  std::shared_ptr<BridgeChild> child_;
  uint64_t generation_ = 0;
  uint64_t nextId_ = 0;
};

}  // namespace holvane::desktop
