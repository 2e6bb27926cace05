/*
 * Reads version, length and address fields straight from raw inner packet bytes. The version
 * nibble picks the layout, and the fixed header size is checked before any field is read.
 */
#include "wireguard/ippacket.h"

namespace holvane::wireguard {

namespace {
constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv6HeaderSize = 40;
uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

std::optional<IpAddr> PacketDestination(const uint8_t* p, size_t len) {
  if (len == 0) return std::nullopt;
  switch (p[0] >> 4) {
    case 4:
      if (len < kIPv4HeaderSize) return std::nullopt;
      return IpAddr::V4(std::span<const uint8_t, 4>(p + 16, 4));
    case 6:
      if (len < kIPv6HeaderSize) return std::nullopt;
      return IpAddr::V6(std::span<const uint8_t, 16>(p + 24, 16));
    default:
      return std::nullopt;
  }
}

std::optional<InnerPacket> ParseInnerPacket(const uint8_t* p, size_t len) {
  if (len == 0) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (len < kIPv4HeaderSize) return std::nullopt;
      size_t total = loadBe16(p + 2);
      // The length field comes from the packet itself, so it must cover the header and stay within
      // the buffer.
      if (total < kIPv4HeaderSize || total > len) return std::nullopt;
      return InnerPacket{IpAddr::V4(std::span<const uint8_t, 4>(p + 12, 4)), total};
    }
    case 6: {
      if (len < kIPv6HeaderSize) return std::nullopt;
      // The IPv6 field counts only what follows the header: a payload length of 20 gives 60, so a
      // 64-byte buffer ends in 4 bytes of padding.
      size_t total = kIPv6HeaderSize + loadBe16(p + 4);
      if (total > len) return std::nullopt;
      return InnerPacket{IpAddr::V6(std::span<const uint8_t, 16>(p + 8, 16)), total};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace holvane::wireguard
