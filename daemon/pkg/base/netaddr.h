// IP addresses, prefixes and address-port pairs, as every part of the
// daemon handles them: tunnel and inner packet addresses, allowed IPs,
// routes, UDP endpoints and socket addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane {

// An IPv4 or IPv6 address, or the invalid (zero) address. IPv6 addresses may
// carry a numeric scope (zone) for link-local endpoints.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::span<const uint8_t, 4> b);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V6(std::span<const uint8_t, 16> b, uint32_t scope = 0);
  // 4 bytes give IPv4, 16 bytes IPv6, anything else the invalid address.
  static IpAddr FromBytes(std::span<const uint8_t> b);
  // "10.0.0.1", "fd00::1", "fe80::1%eth0" (the zone by interface name or number).
  // Fails with "invalid IP address <text>".
  static Result<IpAddr> Parse(std::string_view text);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // 4 or 16 bytes in network order; none for the invalid address.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }
  uint32_t Scope() const { return scope_; }
  // The usual text form, the scope as its number; empty for the invalid address.
  std::string String() const;

  // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:192.0.2.1);
  // any other address unchanged.
  IpAddr Unmap() const;
  bool IsIpv4Mapped() const;
  // Address classes; an IPv4-mapped address is classed as its IPv4 address.
  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsMulticast() const;         // 224.0.0.0/4, ff00::/8
  // Any of the four above: an address of this host or of its link, never
  // one where a remote party is reached. Addresses that others give us to
  // send to (ICE candidates, relay hosts) are refused when they are one.
  bool IsHostOrLinkScope() const;

  auto operator<=>(const IpAddr&) const = default;

 private:
  uint8_t family_ = 0;  // 0, 4 or 6
  std::array<uint8_t, 16> bytes_{};
  uint32_t scope_ = 0;
};

// An address with a prefix length, e.g. 10.0.0.0/24.
class IpPrefix {
 public:
  IpPrefix() = default;
  // Host bits are kept as given; Masked() clears them.
  IpPrefix(IpAddr addr, int bits) : addr_(addr), bits_(bits) {}
  // "10.0.0.1/32", "fd00::/48". The length must fit the family; no zone.
  // Fails with "invalid IP prefix <text>".
  static Result<IpPrefix> Parse(std::string_view text);

  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool Valid() const { return addr_.Valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  IpPrefix Masked() const;
  bool Contains(const IpAddr& a) const;
  std::string String() const;

  auto operator<=>(const IpPrefix&) const = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// Whether `text` is an IPv4 or IPv6 address without a zone, as a URL host or
// a certificate's name carries one ("192.0.2.1", "2001:db8::1").
bool IsIpLiteral(std::string_view text);

// Clears every bit of `bytes` past the first `bits`.
void MaskBits(std::span<uint8_t> bytes, int bits);

// An address and a port, as a UDP socket sends to and receives from.
struct AddrPort {
  IpAddr Addr;
  uint16_t Port = 0;

  // "192.0.2.1:51820", "[2001:db8::1]:51820", "[fe80::1%eth0]:51820": IPv6
  // only in brackets, a port 0-65535. Fails with "invalid endpoint <text>"
  // (with ": missing port", ": bad port" or the address error after it).
  static Result<AddrPort> Parse(std::string_view text);
  // The address and port of an AF_INET or AF_INET6 socket address (any
  // other family is read as AF_INET6), with the IPv6 scope.
  static AddrPort FromSockaddr(const sockaddr_storage& sa);

  // "192.0.2.1:51820", "[2001:db8::1]:51820", "[fe80::1%2]:51820".
  std::string String() const;
  // The IPv4 socket address for an IPv4 address, else the IPv6 one with the
  // scope; returns its length.
  socklen_t ToSockaddr(sockaddr_storage& sa) const;

  auto operator<=>(const AddrPort&) const = default;
};

}  // namespace holvane
