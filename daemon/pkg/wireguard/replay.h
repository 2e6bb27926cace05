// The anti-replay window of a receiving keypair: a sliding bitmap of the
// counters seen, 8128 usable positions behind the highest one.
#pragma once

#include <array>
#include <atomic>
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
  // Called by one thread at a time (the device's ordered receive thread).
  bool ValidateCounter(uint64_t counter, uint64_t limit = kRejectAfterMessages);
  void Reset();

  // True when ValidateCounter is sure to refuse `counter`: it has been seen,
  // or it is too old. Safe from any thread while another validates, so a
  // replayed message can be dropped before it costs a decryption; a stale
  // view may miss a seen counter (it is then decrypted and refused after
  // all), but never calls a counter seen that ValidateCounter would take:
  // a bit from a later turn of the ring means the window has moved past
  // `counter` for good.
  bool Refused(uint64_t counter) const;

 private:
  std::atomic<uint64_t> last_{0};
  std::array<std::atomic<uint64_t>, kRingWords> ring_{};
};

}  // namespace holvane::wireguard
