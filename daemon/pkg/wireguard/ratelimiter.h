// Handshake messages accepted per source while the device is under load:
// a token bucket per source address, refilled at kHandshakesPerSecond up
// to kHandshakeBurst. Buckets of quiet sources are dropped.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace holvane::wireguard {

class RateLimiter {
 public:
  explicit RateLimiter(Clock& clock) : clock_(clock) {}
  // True when a message from `source` (an address in any byte form) may be processed now.
  bool Allow(const std::string& source);

 private:
  struct Bucket {
    Duration tokens{};
    TimePoint last{};
  };
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  TimePoint lastSweep_{};
};

}  // namespace holvane::wireguard
