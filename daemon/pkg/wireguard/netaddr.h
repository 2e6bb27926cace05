// IP addresses and prefixes as the device handles them: inner packet
// addresses, allowed IPs and UDP endpoint addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::wireguard {

// An IPv4 or IPv6 address, or the invalid (zero) address. IPv6 addresses may
// carry a numeric scope (zone) for link-local endpoints.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::span<const uint8_t, 4> b);
  static IpAddr V6(std::span<const uint8_t, 16> b, uint32_t scope = 0);
  // 4 bytes give IPv4, 16 bytes IPv6, anything else the invalid address.
  static IpAddr FromBytes(std::span<const uint8_t> b);
  // "10.0.0.1", "fd00::1", "fe80::1%eth0" (the zone by interface name or number).
  static Result<IpAddr> Parse(std::string_view text);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }
  uint32_t Scope() const { return scope_; }
  // The usual text form; empty for the invalid address.
  std::string String() const;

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
  // "10.0.0.1/32", "fd00::/48". The length must fit the family.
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

// Clears every bit of `bytes` past the first `bits`.
void MaskBits(std::span<uint8_t> bytes, int bits);

}  // namespace holvane::wireguard
