// IP addresses and address-port pairs of the voice socket.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holvane::media {

// An IPv4 or IPv6 address, or the invalid (absent) address.
class IPAddr {
 public:
  IPAddr() = default;  // invalid
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes4(const uint8_t* b);
  static IPAddr FromBytes16(const uint8_t* b);
  // Dotted IPv4 or textual IPv6; the invalid address for anything else.
  static IPAddr Parse(std::string_view text);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  // 4 or 16 bytes in network order (the first Len() bytes of Bytes()).
  size_t Len() const { return len_; }
  const uint8_t* Bytes() const { return bytes_.data(); }
  // "10.7.0.2", "fd00::2", or "invalid IP" for the invalid address.
  std::string String() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

struct AddrPort {
  IPAddr Addr;
  uint16_t Port = 0;
  auto operator<=>(const AddrPort&) const = default;
};

}  // namespace holvane::media
