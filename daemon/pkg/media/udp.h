// The voice socket: one UDP socket on the device's tunnel address, port
// 45820, used through three operations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::media {

// Returned by reads and writes once Close has been called.
extern const Error kErrConnClosed;  // "media: use of closed voice socket"

// What the engine needs of a datagram socket. All three operations are
// safe to call from different threads at once.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Ends the socket. Wakes a read that waits; later reads and writes fail
  // with kErrConnClosed. Calling it again does nothing.
  virtual Result<void> Close() = 0;
  // Waits for one datagram, at most buf.size() bytes of it (the rest is
  // cut off). Fails with the context's error once `ctx` is done, and with
  // kErrConnClosed after Close.
  virtual Result<std::pair<size_t, AddrPort>> ReadFromUDPAddrPort(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> data, const AddrPort& to) = 0;
};

// A UDP socket bound to `vpnIP` port 45820 (kVoicePort).
// Fails with "media: invalid VPN address" for the invalid address and with
// "media: bind <ip>:45820: <cause>" when the address cannot be bound.
Result<std::shared_ptr<PacketConn>> BindVoiceUDP(const IpAddr& vpnIP);

}  // namespace holvane::media
