#include "wireguard/ratelimiter.h"

#include <algorithm>

#include "wireguard/constants.h"

namespace holvane::wireguard {

namespace {
// Each message costs one interval's worth of time; a bucket holds at most a burst.
constexpr Duration kPacketCost = std::chrono::nanoseconds(std::chrono::seconds(1)) / kHandshakesPerSecond;
constexpr Duration kMaxTokens = kPacketCost * kHandshakeBurst;
constexpr Duration kSweepInterval = std::chrono::seconds(1);
}  // namespace

bool RateLimiter::Allow(const std::string& source) {
  TimePoint now = clock_.Now();
  std::lock_guard lk(mu_);
  if (now - lastSweep_ > kSweepInterval) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kSweepInterval; });
    lastSweep_ = now;
  }
  // A flood from ever new (forged) addresses cannot grow the table: new
  // sources wait for the next sweep.
  if (buckets_.size() >= kRateLimiterMaxSources && !buckets_.contains(source)) return false;
  auto [it, inserted] = buckets_.try_emplace(source);
  Bucket& b = it->second;
  if (inserted) {
    b.tokens = kMaxTokens - kPacketCost;
    b.last = now;
    return true;
  }
  b.tokens = std::min(kMaxTokens, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens >= kPacketCost) {
    b.tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace holvane::wireguard
