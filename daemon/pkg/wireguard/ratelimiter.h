// What a device under load does per source: handshake messages it takes,
// cookie replies it sends. A token bucket per source, refilled at
// kHandshakesPerSecond up to kHandshakeBurst; buckets of quiet sources are
// dropped, and at most kRateLimiterMaxSources are followed at once.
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
