/*
 * Converts probe frames to and from bytes, hands out nonces from a pool of random bytes, and does
 * the arithmetic that confirms a path and smooths its round trip. Only the nonce source keeps
 * state between calls.
 */
#include "ice/probe_frame.h"

#include <sys/random.h>

#include <algorithm>

namespace holvane::ice {

ProbeFrame parseProbeFrame(std::span<const uint8_t> data) {
  ProbeFrame f;
  // The size is tested first, so the comparison never reads past a short datagram.
  if (data.size() < sizeof kProbeMagic || !std::equal(std::begin(kProbeMagic), std::end(kProbeMagic), data.begin())) {
    return f;
  }
  f.type = ProbeFrame::Type::kInvalid;
  if (data.size() != kProbeFrameLen) return f;
  const uint8_t kind = data[sizeof kProbeMagic];
  if (kind != kProbeKindRequest && kind != kProbeKindAck) return f;
  f.type = kind == kProbeKindRequest ? ProbeFrame::Type::kRequest : ProbeFrame::Type::kAck;
  std::copy_n(data.begin() + sizeof kProbeMagic + 1, kProbeNonceLen, f.nonce.begin());
  return f;
}

std::array<uint8_t, kProbeFrameLen> buildProbeFrame(uint8_t kind, const ProbeNonce& nonce) {
  std::array<uint8_t, kProbeFrameLen> out{};
  auto at = std::copy(std::begin(kProbeMagic), std::end(kProbeMagic), out.begin());
  *at++ = kind;
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

bool ProbeNonceSource::Next(ProbeNonce& out) {
  // Whole nonces per batch make used_ land exactly on the pool's end, which the refill test needs.
  // Up to 256 bytes, getrandom is not cut short by a signal.
  static_assert(kProbeNonceBatch % kProbeNonceLen == 0 && kProbeNonceBatch <= 256);
  if (used_ == pool_.size()) {
    // On failure used_ stays at the end, so the next call draws again.
    if (getrandom(pool_.data(), pool_.size(), 0) != static_cast<ssize_t>(pool_.size())) return false;
    used_ = 0;
  }
  std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
  used_ += out.size();
  return true;
}

bool probeConfirmed(int64_t acks, int64_t sent, Duration elapsed, Duration window) {
  // Multiplying avoids rounding: 8 of 13 gives 800 against 780 and passes, 8 of 14 gives 800
  // against 840 and fails.
  return acks >= kProbeConfirmMinAcks && elapsed >= window && sent > 0 && acks * 100 >= sent * kProbeConfirmMinPct;
}

double smoothRTT(double rttMs, double sample) { return rttMs == 0 ? sample : 0.8 * rttMs + 0.2 * sample; }

}  // namespace holvane::ice
