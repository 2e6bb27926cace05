// The probe frame and the validation rule, without a connection: 39 bytes
// (the magic, the kind, a 16-byte nonce) sent as one datagram on an ICE
// connection beside the WireGuard datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "ice/constants.h"

namespace holvane::ice {

using ProbeNonce = std::array<uint8_t, kProbeNonceLen>;

// What a datagram is to the probe protocol.
struct ProbeFrame {
  enum class Type {
    kNotProbe,  // WireGuard traffic: no probe magic at its start
    kInvalid,   // the magic, but the wrong length or an unknown kind
    kRequest,
    kAck,
  };
  Type type = Type::kNotProbe;
  ProbeNonce nonce{};
};

// Nonces for one thread's requests, each 16 bytes of the kernel's random
// source handed out once, drawn kProbeNonceBatch bytes at a time.
class ProbeNonceSource {
 public:
  // The next nonce; false, with errno set, when the kernel gave none.
  bool Next(ProbeNonce& out);

 private:
  std::array<uint8_t, kProbeNonceBatch> pool_{};
  size_t used_ = kProbeNonceBatch;  // nothing drawn yet
};

// Looks at the first 22 bytes before anything else.
ProbeFrame parseProbeFrame(std::span<const uint8_t> data);

// The 39 bytes of a frame of `kind`.
std::array<uint8_t, kProbeFrameLen> buildProbeFrame(uint8_t kind, const ProbeNonce& nonce);

// The validation rule, in integer arithmetic: at least 8 acks, at least
// `window` of probing, something sent, and acks at least 60 % of sent.
bool probeConfirmed(int64_t acks, int64_t sent, Duration elapsed, Duration window = kProbeConfirmWindow);

// The smoothed round-trip time after `sample` (both in ms): the sample
// itself first, then 0.8 of the old value and 0.2 of the sample.
double smoothRTT(double rttMs, double sample);

}  // namespace holvane::ice
