// The few fields of inner IP packets the device reads: the destination of
// an outgoing packet (to pick the peer) and the source and true length of an
// incoming one (to check it against the peer's allowed IPs and drop the
// padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/netaddr.h"

namespace holvane::wireguard {

// The destination of an IPv4 or IPv6 packet; nothing when it is too short
// or of another version.
std::optional<IpAddr> PacketDestination(const uint8_t* p, size_t len);

struct InnerPacket {
  IpAddr source;
  size_t length = 0;  // the packet's own length, without padding
};
// Validates a decrypted packet: IPv4 with 20 <= total length <= len, or
// IPv6 with 40 + payload length <= len. Nothing for anything else.
std::optional<InnerPacket> ParseInnerPacket(const uint8_t* p, size_t len);

}  // namespace holvane::wireguard
