// The anti-replay window of a receiving keypair: a sliding bitmap of the
// counters seen, 8128 usable positions behind the highest one.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/constants.h"

namespace holvane::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kRingWords = 128;
  static constexpr uint64_t kRingBits = kWordBits * kRingWords;
  // One word of the ring is always being reused, so the usable window is one word short.
  static constexpr uint64_t kWindowSize = kRingBits - kWordBits;

  // True (and the counter marked as seen) when `counter` is new and inside
  // the window; false for a replay, a counter too old, or one past the limit.
  bool ValidateCounter(uint64_t counter, uint64_t limit = kRejectAfterMessages);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace holvane::wireguard
